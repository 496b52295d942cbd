/*
 * Checks which running process is taken for the game, what identity it gets and which config
 * folders follow from it. Some tests hand current_dota_process made-up process tables and windows;
 * others lay out a procfs in a temp folder and read it through a table, a watch or the Dota
 * process source, and a few read the real /proc. Data runs from pid and name to the opened process
 * with its creation time and executable, which under Wine is worked out from the command line. A
 * watch keeps state between listings, so the order of steps in its tests matters.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "../dota_test_support.h"
#include "dota/native_linux.h"
#include "dota/process_identity.h"
#include "dota/steam.h"
#include "dota/system.h"
#include "dota/wine_path.h"
#include "platform/user_processes.h"

namespace quellix::dota {
namespace {

using test::FakeProcess;
using test::FakeProcessSource;
using test::ProcessState;
using test::TempDir;

TopLevelWindow window(std::uint32_t pid, std::int64_t w, std::int64_t h, bool visible = true) {
    return {pid, visible, w, h};
}

TEST(DotaProcessIdentity, WhichProcessIsAnswered) {
    // Started at 1000 and 2000, so pid 200 is the newest whatever order the table lists them in.
    const FakeProcess older(100, 1000, "/a/dota2.exe"), newer(200, 2000, "/b/dota2.exe");
    struct Case {
        const char* name;
        // The windows in a state decide first: the owner of the largest visible one wins, 1920 x
        // 1080 = 2073600 against 1280 x 720 = 921600, and on equal areas the window listed first.
        // Windows of pids that are not candidates are ignored, even at 4000 x 4000. With no usable
        // window the newest readable process is taken.
        ProcessState state;
        std::variant<std::optional<std::uint32_t>, std::string> answer;  // a pid or none, or the error
    } cases[] = {
        {"no process named dota2.exe",
         ProcessState::of({FakeProcess(1, 5, "/x/dota2", "dota2"), FakeProcess(2, 5, "/x/d", "dota2.exe.old")}),
         std::nullopt},
        {"the image name ignores ASCII case", ProcessState::of({FakeProcess(7, 5, "/x/Dota2.EXE", "Dota2.EXE")}), 7u},
        {"the native client by its name and its executable in a game folder",
         ProcessState::of(
             {FakeProcess(8, 5, "/s/steamapps/common/dota 2 beta/game/bin/linuxsteamrt64/dota2", "dota2")}),
         8u},
        {"a program named dota2 elsewhere, or in a game folder under another name, is not the game",
         ProcessState::of({FakeProcess(8, 5, "/usr/games/dota2", "dota2"),
                           FakeProcess(9, 5, "/s/game/bin/linuxsteamrt64/dota2-helper", "dota2"),
                           FakeProcess(10, 5, "/s/Game/bin/linuxsteamrt64/Dota2", "Dota2")}),
         std::nullopt},
        {"a native client whose executable cannot be read (it ended): not the game, and no error",
         ProcessState::of({FakeProcess(8, 5, "/s/game/bin/linuxsteamrt64/dota2", "dota2")
                               .failing_exe("No such file or directory (os error 2)"),
                           FakeProcess(9, 5, "/s/game/bin/linuxsteamrt64/dota2", "dota2")
                               .failing_open("No such file or directory (os error 2)")}),
         std::nullopt},
        {"the larger window's owner, though it started first",
         ProcessState::of({older, newer}, {window(200, 1280, 720), window(100, 1920, 1080)}), 100u},
        {"equal areas: the window seen first",
         ProcessState::of({older, newer}, {window(200, 1920, 1080), window(100, 1080, 1920)}), 200u},
        {"invisible, empty and foreign windows do not count",
         ProcessState::of({older, newer}, {window(100, 3000, 3000, false), window(100, 0, 500), window(100, 500, -1),
                                           window(0, 4000, 4000), window(999, 4000, 4000)}),
         200u},
        {"no window: the newest process", ProcessState::of({newer, older}), 200u},
        {"no window: the newest that can be read",
         ProcessState::of({older, FakeProcess(newer).failing_open("No such file or directory (os error 2)")}), 100u},
        {"the window's owner cannot be read: its error, no fallback",
         ProcessState::of({older, FakeProcess(newer).failing_exe("Permission denied (os error 13)")},
                          {window(200, 800, 600)}),
         std::string("failed to read Dota executable path: Permission denied (os error 13)")},
        {"none can be read: the first error",
         ProcessState::of({FakeProcess(older).failing_open("No such file or directory (os error 2)"),
                           FakeProcess(newer).failing_open("No such file or directory (os error 2)")}),
         std::string("failed to inspect Dota process 100: No such file or directory (os error 2)")},
        {"creation time unreadable",
         ProcessState::of({FakeProcess(older).failing_time("malformed process status line")}),
         std::string("failed to read Dota process creation time: malformed process status line")},
        {"the process table cannot be read", ProcessState::failing("Permission denied (os error 13)"),
         std::string("failed to enumerate Dota processes: Permission denied (os error 13)")},
    };
    // Failures differ by path: an unreadable window owner ends in its error even though the older
    // process could be read, while without windows the next newest is tried. When none can be
    // read, the error is that of pid 100, the first in the table, not of the newest.
    for (const auto& c : cases) {
        FakeProcessSource source({c.state});
        auto answer = current_dota_process(source);
        if (auto* error = std::get_if<std::string>(&c.answer)) {
            ASSERT_FALSE(answer.ok()) << c.name;
            EXPECT_EQ(answer.error(), *error) << c.name;
            continue;
        }
        ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
        auto pid = std::get<std::optional<std::uint32_t>>(c.answer);
        ASSERT_EQ(answer.value().has_value(), pid.has_value()) << c.name;
        if (pid) {
            EXPECT_EQ(answer.value()->pid, *pid) << c.name;
        }
    }
}

TEST(DotaProcessIdentity, TheIdentityHoldsWhatTheSystemTold) {
    FakeProcessSource source(
        {ProcessState::of({FakeProcess(4242, 133800000000000000u, "/T/game/bin/win64/dota2.exe")})});
    auto identity = current_dota_process(source);
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(identity.value(), (DotaProcessIdentity{4242, 133800000000000000u, "/T/game/bin/win64/dota2.exe"}));
}

TEST(DotaWinePath, OnlyAFullWindowsPathOfTheClientOnAKnownDrive) {
    // Knows only d, in lower case. Z: paths are expected to resolve although this returns nothing
    // for z, so Z: stands for the file system root without help from this mapping.
    const WineDriveFolder drives = [](char letter) -> std::optional<Path> {
        if (letter == 'd') return "/mnt/games";
        return std::nullopt;
    };
    struct Case {
        // Only the first entry names the program. It has to start with a drive and a separator,
        // may be wrapped in quotes, and its last name must be dota2.exe in any case.
        // d:\Games\dota2.exe becomes /mnt/games plus /Games/dota2.exe, while C: has no folder and
        // gives nothing.
        std::vector<std::string> command_line;
        std::optional<Path> path;
    } cases[] = {
        {{"Z:\\home\\me\\game\\bin\\win64\\dota2.exe", "-novid"}, "/home/me/game/bin/win64/dota2.exe"},
        {{"z:\\home\\DOTA2.EXE"}, "/home/DOTA2.EXE"},
        {{"\"Z:\\a b\\dota2.exe\""}, "/a b/dota2.exe"},
        {{"Z:/srv\\dota2.exe"}, "/srv/dota2.exe"},
        {{"d:\\Games\\dota2.exe"}, "/mnt/games/Games/dota2.exe"},
        {{"C:\\Games\\dota2.exe"}, std::nullopt},
        {{"Z:\\games\\dota2.exe.old"}, std::nullopt},
        {{"Z:\\"}, std::nullopt},
        {{"dota2.exe"}, std::nullopt},
        {{"\\\\server\\share\\dota2.exe"}, std::nullopt},
        {{"/home/me/dota2.exe"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // An empty command line is a case too, so the message must not read its first entry.
        EXPECT_EQ(wine_dota_executable(c.command_line, drives), c.path)
            << (c.command_line.empty() ? "(empty)" : c.command_line[0]);
    }
}

// A procfs laid out in a folder: /stat with the boot time, and per process comm, stat and the exe link.
class FakeProcfs {
public:
    // The boot time sits between other lines, so a reader has to look for btime by name; creation
    // times are counted from it.
    explicit FakeProcfs(const TempDir& t) : root_(t.path() / "proc") {
        test::write_file(root_ / "stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
    }
    // An empty exe leaves the link out, which makes reading the executable fail with error 2.
    // name_in_stat puts a different name into the stat line than into comm.
    void add(std::uint32_t pid, const std::string& comm, std::uint64_t start_ticks, const std::string& exe,
             const std::string& name_in_stat = "") {
        auto dir = root_ / std::to_string(pid);
        test::write_file(dir / "comm", comm + "\n");
        // State, parent, group, session, terminal, terminal group and flags: fields 3 to 9 of the
        // stat line, after the pid and the name.
        std::string fields = "S 1 " + std::to_string(pid) + " " + std::to_string(pid) + " 0 -1 4194560";
        // Twelve zeros for fields 10 to 21 put start_ticks in field 22, where proc(5) has the
        // start time.
        for (int field = 10; field < 22; ++field) fields += " 0";
        fields += " " + std::to_string(start_ticks) + " 1000 200 18446744073709551615";
        test::write_file(dir / "stat", std::to_string(pid) + " (" + (name_in_stat.empty() ? comm : name_in_stat) +
                                           ") " + fields + "\n");
        // A link may point at nothing, so the target need not exist. This comes after the files
        // because create_symlink needs the folder they are written into.
        if (!exe.empty()) std::filesystem::create_symlink(exe, dir / "exe");
    }
    // A file of the process's folder, such as cmdline or environ (NUL-separated).
    void file(std::uint32_t pid, const std::string& name, std::string_view bytes) {
        test::write_file(root_ / std::to_string(pid) / name, bytes);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

TEST(DotaProcfs, ListsNamesOfTheUsersProcessesAndReadsTheirIdentity) {
    TempDir t;
    FakeProcfs proc(t);
    // The stat name holds brackets and spaces, so the fields can be counted only from the last
    // closing bracket. The listing must still give dota2.exe, from comm.
    proc.add(4242, "dota2.exe", 12345, "/T/inst/game/bin/win64/dota2.exe", "dota2) (x) y");
    proc.add(7, "bash", 1, "/usr/bin/bash");
    // Its folder name is not a number, so the listing has to skip it.
    test::write_file(proc.root() / "self/comm", "not a process\n");

    // The test created the folders, so they belong to its effective user id, which is how the
    // table tells whose processes they are.
    platform::UserProcessTable table(proc.root(), static_cast<std::uint32_t>(::geteuid()));
    auto listed = table.list();
    ASSERT_TRUE(listed.ok()) << listed.error();
    std::map<std::uint32_t, std::string> names;
    for (const auto& image : listed.value()) names[image.pid] = image.image_name;
    EXPECT_EQ(names, (std::map<std::uint32_t, std::string>{{7, "bash"}, {4242, "dota2.exe"}}));

    auto opened = table.open(4242);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // (btime + seconds from 1601 to 1970) in 100 ns, plus 12345 ticks of 1/CLK_TCK s.
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    // With 100 ticks per second, 12345 ticks are 123.45 s or 1234500000 units. Multiplying before
    // dividing keeps the part of a second.
    std::uint64_t expected = test::to_100ns_since_1601(1'700'000'000) +
                             12345ull * 10'000'000u / static_cast<std::uint64_t>(ticks_per_second);
    auto created = opened->creation_time_100ns();
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(created.value(), expected);
    EXPECT_EQ(opened->executable_path().value(), "/T/inst/game/bin/win64/dota2.exe");

    auto gone = table.open(99);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
}

TEST(DotaProcfs, OtherUsersProcessesAreNeitherListedNorOpened) {
    TempDir t;
    FakeProcfs proc(t);
    proc.add(4242, "dota2.exe", 1, "/home/other/dota/game/bin/win64/dota2.exe");
    // One above the real user id, so the same folders now count as another user's.
    platform::UserProcessTable someone_else(proc.root(), static_cast<std::uint32_t>(::geteuid()) + 1);
    auto listed = someone_else.list();
    ASSERT_TRUE(listed.ok());
    // Processes of others are left out without an error, whereas opening one by pid is refused,
    // though the test itself could read the files.
    EXPECT_TRUE(listed.value().empty());
    auto opened = someone_else.open(4242);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Permission denied (os error 13)");
}

TEST(DotaProcfs, UnreadablePartsAreErrors) {
    TempDir t;
    FakeProcfs proc(t);
    proc.add(5, "dota2.exe", 1, "");
    // Cut off after the parent pid, so the start time in field 22 is absent.
    test::write_file(proc.root() / "6/stat", "6 (dota2.exe) S 1\n");
    platform::UserProcessTable table(proc.root());
    auto no_exe = table.open(5);
    // Opening works without the link; the error comes only when the path is asked for. The short
    // stat line below behaves the same way for the creation time.
    ASSERT_TRUE(no_exe.ok());
    EXPECT_EQ(no_exe->executable_path().error(), "No such file or directory (os error 2)");
    auto short_stat = table.open(6);
    ASSERT_TRUE(short_stat.ok());
    EXPECT_EQ(short_stat->creation_time_100ns().error(), "malformed process status line");

    // A missing root has to be told apart from a table without processes, so list gives an error.
    platform::UserProcessTable missing(t.path() / "no-proc");
    EXPECT_EQ(missing.list().error(), "No such file or directory (os error 2)");
}

// The Linux clients as the procfs shows them: the native one by its executable, the Windows one under Wine by
// the Windows path on its command line (Wine's loader is its executable), mapped where the drive is certain.
TEST(DotaProcfs, TheLinuxClientsAndTheirGsiFolders) {
    TempDir t;
    namespace fs = std::filesystem;
    // Resolved first so that the expected paths hold no link from the temp folder itself.
    const fs::path base = fs::canonical(t.path());
    FakeProcfs proc(t);
    const std::string library = (base / "lib").string();
    const std::string game = library + "/steamapps/common/dota 2 beta/game";
    const std::string gsi = game + "/dota/cfg/gamestate_integration";
    // The gamestate_integration folder itself is not created, yet the cases expect its path.
    fs::create_directories(game + "/dota/cfg");
    std::string windows_game = "Z:" + game + "/bin/win64/DOTA2.EXE";
    std::replace(windows_game.begin(), windows_game.end(), '/', '\\');
    const std::string loader = "/s/steamapps/common/Proton 9.0/files/bin/wine64-preloader";
    // Two prefixes: one named by WINEPREFIX whose D: is the library, Wine's default under HOME whose E: is a
    // relative link to the library; neither has F:.
    fs::create_directories(base / "pfx/dosdevices");
    fs::create_symlink(library, base / "pfx/dosdevices/d:");
    fs::create_directories(base / "home/.wine/dosdevices");
    // From dosdevices, three steps up lead over .wine and home to base, so the link ends at
    // base/lib.
    fs::create_symlink("../../../lib", base / "home/.wine/dosdevices/e:");
    // A procfs file of NUL-ended strings.
    auto nul_ended = [](std::initializer_list<std::string> parts) {
        std::string text;
        // Appends the NUL as a character; as a string literal it would add nothing.
        for (const auto& part : parts) text += part + '\0';
        return text;
    };
    // HOME leads nowhere here, so D: can be found only through WINEPREFIX.
    const std::string in_prefix = nul_ended({"WINEPREFIX=" + (base / "pfx").string(), "HOME=/nowhere"});
    const std::string in_home = nul_ended({"LANG=C", "HOME=" + (base / "home").string()});
    const std::string win64 = "\\steamapps\\common\\dota 2 beta\\game\\bin\\win64\\dota2.exe";

    struct Case {
        const char* name;
        std::uint32_t pid;
        // An empty exe means no link and an empty cmdline means no file; environ is written in
        // either case.
        std::string comm, exe, cmdline, environ;
        // Whether the pid is listed as the game. For dota2.exe the name alone decides, so the last
        // two cases count even though no game path can be worked out from their command lines;
        // their identity falls back to the loader and they have no folders.
        bool counts;
        std::string identity_exe;  // when it counts
        std::vector<Path> gsi_dirs;
    } cases[] = {
        {"the native client",
         10,
         "dota2",
         game + "/bin/linuxsteamrt64/dota2",
         "",
         "",
         true,
         game + "/bin/linuxsteamrt64/dota2",
         {gsi}},
        {"a program named dota2 elsewhere", 11, "dota2", "/usr/local/bin/dota2", "", "", false, "", {}},
        {"a native client whose executable link cannot be read", 12, "dota2", "", "", "", false, "", {}},
        {"DOTA2.EXE under the compatibility layer, on Z:",
         13,
         "DOTA2.EXE",
         loader,
         nul_ended({windows_game, "-novid"}),
         "",
         true,
         game + "/bin/win64/DOTA2.EXE",
         {gsi}},
        {"on D:, a link in WINEPREFIX's dosdevices",
         14,
         "dota2.exe",
         loader,
         nul_ended({"D:" + win64}),
         in_prefix,
         true,
         library + "/steamapps/common/dota 2 beta/game/bin/win64/dota2.exe",
         {gsi}},
        {"on E:, a relative link in ~/.wine's dosdevices",
         15,
         "dota2.exe",
         loader,
         "E:" + win64,
         in_home,
         true,
         library + "/steamapps/common/dota 2 beta/game/bin/win64/dota2.exe",
         {gsi}},
        {"on F:, which no link names: the loader, and no folder of its own",
         16,
         "dota2.exe",
         loader,
         nul_ended({"F:" + win64}),
         in_prefix,
         true,
         loader,
         {}},
        {"Wine running another program", 17, "dota2.exe", loader, "Z:\\games\\other.exe", "", true, loader, {}},
    };
    for (const auto& c : cases) {
        proc.add(c.pid, c.comm, 1, c.exe);
        if (!c.cmdline.empty()) proc.file(c.pid, "cmdline", c.cmdline);
        proc.file(c.pid, "environ", c.environ);
    }

    auto source = procfs_dota_processes(proc.root());
    // Left empty: WINEPREFIX and HOME have to come from each process's own environ file.
    MapEnv env;
    const DotaSystem system{env, PathStyle::posix, real_files(), *source, {}};
    auto ids = find_dota_process_ids(*source);
    ASSERT_TRUE(ids.ok()) << ids.error();
    for (const auto& c : cases) {
        EXPECT_EQ(ids->count(c.pid), c.counts ? 1u : 0u) << c.name;
        if (!c.counts) continue;
        auto identity = identify_dota_process(*source, c.pid);
        ASSERT_TRUE(identity.ok()) << c.name << ": " << identity.error();
        EXPECT_EQ(identity->executable_path, c.identity_exe) << c.name;
        EXPECT_EQ(dota_gsi_dirs(system, identity.value()), c.gsi_dirs) << c.name;
    }
}

std::map<std::uint32_t, std::string> names_of(const Result<std::vector<platform::ProcessImage>>& listed) {
    std::map<std::uint32_t, std::string> names;
    // A failed listing gives an empty map, so a test that expects no processes has to check the
    // result as well.
    if (listed) {
        for (const auto& image : listed.value()) names[image.pid] = image.image_name;
    }
    return names;
}

TEST(DotaProcfs, AWatchListsWhatTheTableListsAtEveryListing) {
    TempDir t;
    FakeProcfs proc(t);
    proc.add(4242, "dota2.exe", 1, "");
    proc.add(7, "bash", 1, "");
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    // A kernel thread: a child of kthreadd.
    test::write_file(proc.root() / "9/comm", "kworker/0:1\n");
    test::write_file(proc.root() / "9/stat", "9 (kworker/0:1) S 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 20 0 1 0 12 0 0\n");
    // Watch and table read the same folder, but the watch keeps what it learned between listings;
    // hence the repeated list calls with the same expected map.
    platform::UserProcessWatch watch(proc.root(), uid);
    platform::UserProcessTable table(proc.root(), uid);
    const std::map<std::uint32_t, std::string> all{{7, "bash"}, {9, "kworker/0:1"}, {4242, "dota2.exe"}};
    EXPECT_EQ(names_of(watch.list()), all);
    EXPECT_EQ(names_of(watch.list()), all);
    EXPECT_EQ(names_of(table.list()), all);
    // A kernel thread runs no program of its own: it keeps the name it was first listed with.
    test::write_file(proc.root() / "9/comm", "renamed\n");
    EXPECT_EQ(names_of(watch.list()), all);

    // One listing has to notice both the vanished folders and the new pid 8.
    std::filesystem::remove_all(proc.root() / "7");
    std::filesystem::remove_all(proc.root() / "9");
    proc.add(8, "DOTA2.EXE", 1, "");
    EXPECT_EQ(names_of(watch.list()), (std::map<std::uint32_t, std::string>{{8, "DOTA2.EXE"}, {4242, "dota2.exe"}}));

    platform::UserProcessWatch someone_else(proc.root(), uid + 1);
    ASSERT_TRUE(someone_else.list().ok());
    EXPECT_TRUE(someone_else.list().value().empty());
    platform::UserProcessWatch missing(t.path() / "no-proc");
    EXPECT_EQ(missing.list().error(), "No such file or directory (os error 2)");
}

TEST(DotaProcfs, AWatchSeesARenameAndAnEndedProcessOnTheRealTable) {
    platform::UserProcessWatch watch;
    const auto self = static_cast<std::uint32_t>(::getpid());
    char before[16] = {};
    // The name in a process's comm file is that of its main thread, so this works while the test
    // runs there.
    ASSERT_EQ(::pthread_getname_np(::pthread_self(), before, sizeof before), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child only waits to be killed. _exit keeps it from running the rest of the tests or the
    // exit handlers copied from the parent.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    auto first = names_of(watch.list());
    EXPECT_EQ(first[self], before);
    EXPECT_EQ(first.count(static_cast<std::uint32_t>(child)), 1u);

    // Renamed after its name file was opened: the kept file reads the new name.
    ASSERT_EQ(::pthread_setname_np(::pthread_self(), "dota2.exe"), 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child was waited for before this listing; until then a killed process keeps its folder
    // in /proc.
    auto second = names_of(watch.list());
    EXPECT_EQ(second[self], "dota2.exe");
    EXPECT_EQ(second.count(static_cast<std::uint32_t>(child)), 0u);
    // The host's source: once through a fresh file, once through the kept one, and after the name went back.
    const DotaSystem host_system = native_dota_system(Env::real());
    const DotaProcessSource& host_source = host_system.processes;
    EXPECT_EQ(find_dota_process_ids(host_source).value().count(self), 1u);
    EXPECT_EQ(find_dota_process_ids(host_source).value().count(self), 1u);
    ::pthread_setname_np(::pthread_self(), before);
    // A pid once counted as the game has to drop out again when its name changes, even though the
    // source has already listed it twice.
    EXPECT_EQ(find_dota_process_ids(host_source).value().count(self), 0u);
}

TEST(DotaProcfs, ThisProcessReadsTheSameIdentityTwice) {
    platform::UserProcessTable table;
    auto self = static_cast<std::uint32_t>(::getpid());
    auto first = table.open(self);
    ASSERT_TRUE(first.ok()) << first.error();
    auto again = table.open(self);
    ASSERT_TRUE(again.ok());
    // Worked out from the boot time and the start ticks, not from the moment of opening, so a
    // second open must give the same number.
    EXPECT_EQ(first->creation_time_100ns().value(), again->creation_time_100ns().value());
    EXPECT_EQ(first->executable_path().value(), std::filesystem::read_symlink("/proc/self/exe").string());
    // The clock is read in whole seconds; the process started a moment ago.
    auto now = test::to_100ns_since_1601(::time(nullptr) + 2);
    EXPECT_LE(first->creation_time_100ns().value(), now);
    EXPECT_GT(first->creation_time_100ns().value(), now - 3600u * 10'000'000u) << "started within the last hour";
}

}  // namespace
}  // namespace quellix::dota
