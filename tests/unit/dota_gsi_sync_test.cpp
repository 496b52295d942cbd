/*
 * Exercises the synchronisation of Dota's GSI configuration file against a real temporary
 * directory tree, with the process list played back from a script. World builds the folders, the
 * environment and the target; a test then calls the sync, install, status or start-up function and
 * checks the returned value, the files on disk, the restart marker and the captured output.
 * Scripted process states are consumed one per listing, so their order has to match the order in
 * which the code under test reads the process list. The hooks for commits and fchmod are global to
 * the process, so a test that sets one clears it before its first assertion.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "../dota_test_support.h"
#include "../eventually.h"
#include "dota/gsi_config.h"
#include "dota/gsi_sync.h"
#include "dota/restart_marker.h"
#include "dota/steam.h"
#include "platform/files.h"
#include "support/digest.h"
#include "support/thread_name.h"

namespace quellix::dota {
namespace {

using test::FakeProcessSource;
using test::ProcessState;
using test::TempDir;
namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The bare base address: a target takes it as it is, while the expected file text is built from it
// with "/gsi" appended.
const std::string kEndpoint = "http://127.0.0.1:45123";
const std::string kConfigName = "gamestate_integration_morvash.cfg";
// Compared in full with the error of install_gsi_config, so changing the wording or punctuation
// there means changing it here too.
const std::string kNoFolder =
    "Не нашёл Dota 2 cfg/gamestate_integration. Открой Steam/Dota или задай путь вручную позже.";

// A Steam library at <t>/pf86/Steam with Dota's cfg folder, and Dota installations under <t>/<name>.
class World {
public:
    // Only the cfg folder is created, not gamestate_integration inside it. A test that starts from
    // a bare World therefore also proves that the sync creates that last folder itself.
    World() {
        env.set("ProgramFiles(x86)", t / "pf86");
        fs::create_directories(t / "pf86/Steam/steamapps/common/dota 2 beta/game/dota/cfg");
    }

    std::string steam_gsi() const {
        return t / "pf86/Steam/steamapps/common/dota 2 beta/game/dota/cfg/gamestate_integration";
    }
    std::string steam_config() const { return steam_gsi() + "/" + kConfigName; }
    std::string install_gsi(const std::string& install) const {
        return t / (install + "/game/dota/cfg/gamestate_integration");
    }
    std::string install_config(const std::string& install) const { return install_gsi(install) + "/" + kConfigName; }
    // Lies under the same data folder that target() hands to the code under test; if the two drift
    // apart, the marker checks look in the wrong place.
    std::string marker() const { return restart_marker_path(t.path() / "data"); }

    // A Dota started 100 s ago (or `age` seconds; negative: in the future) from <t>/<install>.
    DotaProcessIdentity dota(std::uint32_t pid, const std::string& install, std::int64_t age = 100) const {
        // Although const, this touches the disk: the installation gets its cfg folder here, so it
        // can receive a configuration. The missing file in "three" in DotaChangedTwice is
        // therefore not due to a missing folder.
        fs::create_directories(t.path() / install / "game/dota/cfg");
        // The age is subtracted from the current time, so 100 gives a start 100 s ago and -10
        // gives one 10 s ahead of now. That decides whether the process appears to have started
        // before or after a file's modification time.
        return {pid, test::to_100ns_since_1601(::time(nullptr) - age), t / (install + "/game/bin/win64/dota2.exe")};
    }

    DotaSystem system(const FakeProcessSource& processes) const {
        return DotaSystem{env, PathStyle::posix, real_files(), processes, {}};
    }

    GsiTarget target(std::string endpoint = kEndpoint, std::string token = kToken) const {
        return {std::move(endpoint), std::move(token), t.path() / "data", std::nullopt};
    }

    // What a sync with the default target must write. Tests also write it themselves beforehand to
    // make a file that counts as current.
    std::string config_text() const { return gsi_config_text(kEndpoint + "/gsi", kToken); }

    TempDir t;
    MapEnv env;
};

// Tells whether a file was written again: replacing it by a rename changes the inode, and
// rewriting it in place changes the modification time. A change of mode alters neither, so
// tightening a file leaves its stamp equal.
struct FileStamp {
    ino_t inode;
    std::int64_t mtime_ns;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Seconds and nanoseconds are joined into one number, so 2 s and 5 ns become 2000000005 and
    // two writes within the same second can still differ.
    return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A marker ties together one process, one configuration path and the digest of the text written
// there. Tests compare it as whole text, so a difference in any of the three shows.
std::string marker_for(const DotaProcessIdentity& dota, const std::string& config, const std::string& text) {
    return restart_marker_text(build_restart_marker(dota, config, sha256_hex(text)));
}

// The same empty surroundings give two outcomes: the sync succeeds with no path, because there may
// simply be no Dota here, while an explicit install reports an error.
TEST(DotaGsiSync, NoCandidateFolder) {
    TempDir t;
    MapEnv env;
    FakeProcessSource processes;
    DotaSystem system{env, PathStyle::posix, real_files(), processes, {}};
    GsiTarget target{kEndpoint, kToken, t.path() / "data", std::nullopt};

    auto synced = sync_gsi_config(system, target);
    ASSERT_TRUE(synced.ok()) << synced.error();
    // Two layers are checked: the call succeeded, and the optional path inside it is empty.
    EXPECT_FALSE(synced.value().has_value());
    auto installed = install_gsi_config(system, target);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), kNoFolder);

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    run_gsi_config_sync(system, target);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no folder is no failure";

    auto status = gsi_config_status(system, target);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(
        status.value().dump(),
        R"({"installed":false,"configPath":null,"candidateDirs":[],"dotaRunning":false,"dotaRestartRequired":false})");
}

// What the marker file held at the moment each file was moved into place.
std::string g_marker_path;
// The commit hook below captures nothing, so it reaches the test's data through these two globals.
std::vector<std::string> g_marker_at_commit;

TEST(DotaGsiSync, DotaRunningAndNoFileYet) {
    World w;
    auto dota = w.dota(4242, "inst");
    FakeProcessSource processes({ProcessState::running(dota)});
    auto system = w.system(processes);

    g_marker_path = w.marker();
    // Globals keep their content when the test is repeated in one process, so entries of an
    // earlier run would spoil the count below.
    g_marker_at_commit.clear();
    // Runs just before a file is moved into place, so each entry shows the marker as a crash at
    // that moment would leave it. Entry 0 belongs to the marker's own commit and entry 1 to the
    // configuration's.
    platform::test_hooks::set_before_commit_hook(
        [](const char*) { g_marker_at_commit.push_back(test::read_file(g_marker_path)); });
    auto synced = sync_gsi_config(system, w.target());
    // Cleared before the first ASSERT, which returns from the test on failure and would otherwise
    // leave the hook active for the tests after it.
    platform::test_hooks::set_before_commit_hook(nullptr);
    ASSERT_TRUE(synced.ok()) << synced.error();
    // Exactly two commits also means that the reading after the write, which finds the same
    // process, does not commit the marker a second time.
    ASSERT_EQ(g_marker_at_commit.size(), 2u) << "the marker, then the configuration";
    EXPECT_EQ(g_marker_at_commit[1], marker_for(dota, w.install_config("inst"), w.config_text()))
        << "a crash after the write still leaves the restart need behind";
    EXPECT_EQ(synced.value(), w.install_config("inst")) << "the running Dota's own folder comes first";
    EXPECT_EQ(test::read_file(w.install_config("inst")), w.config_text());
    EXPECT_FALSE(fs::exists(w.steam_config())) << "only the first folder is written";
    EXPECT_EQ(test::read_file(w.marker()), marker_for(dota, w.install_config("inst"), w.config_text()));

    auto status = gsi_config_status(system, w.target());
    ASSERT_TRUE(status.ok()) << status.error();
    Json expected = Json::object();
    // The comparison is made on dumped text, so the keys have to be inserted in the order in which
    // the status emits them.
    expected["installed"] = true;
    expected["configPath"] = w.install_config("inst");
    expected["candidateDirs"] = Json::array({w.install_gsi("inst"), w.steam_gsi()});
    expected["dotaRunning"] = true;
    // This Dota started 100 s ago and the file was written just now, so the process cannot have
    // loaded it.
    expected["dotaRestartRequired"] = true;
    EXPECT_EQ(status.value().dump(), expected.dump());
}

TEST(DotaGsiSync, DotaNotRunning) {
    World w;
    // A leftover marker with no Dota running: nothing is left to restart, so the sync has to
    // delete it, whatever it holds.
    test::write_file(w.marker(), "{\"stale\":true}");
    FakeProcessSource processes;
    auto system = w.system(processes);

    auto synced = sync_gsi_config(system, w.target());
    ASSERT_TRUE(synced.ok()) << synced.error();
    EXPECT_EQ(synced.value(), w.steam_config());
    EXPECT_EQ(test::read_file(w.steam_config()), w.config_text());
    EXPECT_FALSE(fs::exists(w.marker()));

    auto status = gsi_config_status(system, w.target());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status.value()["installed"], true);
    EXPECT_EQ(status.value()["configPath"], w.steam_config());
    EXPECT_EQ(status.value()["dotaRunning"], false);
    EXPECT_EQ(status.value()["dotaRestartRequired"], false);
}

TEST(DotaGsiSync, CurrentFileIsLeftAloneButTheOtherStepsRun) {
    World w;
    test::write_file(w.steam_config(), w.config_text());
    // Mode 0600 leaves nothing to tighten, so this test covers only the path on which the file is
    // already right in both content and mode.
    fs::permissions(w.steam_config(), fs::perms::owner_read | fs::perms::owner_write);
    // The file is 1000 s old and the Dota below 100 s, so the process started 900 s after the file
    // was in place.
    test::set_mtime(w.steam_config(), ::time(nullptr) - 1000);
    // A second configuration pointing at a loopback address. It must be moved aside even though
    // our own file needs no write.
    test::write_file(w.steam_gsi() + "/gamestate_integration_harnwick.cfg", "\"uri\" \"http://127.0.0.1:3000/gsi\"\n");
    // Taken after the mode and the time have been set, since set_mtime would itself change the
    // stamp.
    auto before = stamp(w.steam_config());
    // Dota started after the file was written: it loaded it, so no restart.
    auto dota = w.dota(4242, "pf86/Steam/steamapps/common/dota 2 beta");
    FakeProcessSource processes({ProcessState::running(dota)});
    auto system = w.system(processes);
    // The marker differs from the running Dota in process, installation and text digest, so it
    // says nothing about process 4242 and has to go.
    test::write_file(w.marker(), marker_for(w.dota(17, "old"), w.steam_config(), "x"));

    ::testing::internal::CaptureStdout();
    auto synced = sync_gsi_config(system, w.target());
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(synced.ok()) << synced.error();
    EXPECT_EQ(synced.value(), w.steam_config());
    EXPECT_EQ(stamp(w.steam_config()), before) << "not rewritten";
    EXPECT_EQ(out, "Disabled legacy duplicate GSI config. Backup: " + w.steam_gsi() +
                       "/gamestate_integration_harnwick.cfg.disabled-by-morvash\n");
    EXPECT_FALSE(fs::exists(w.marker())) << "the decision deleted the earlier process's marker";
}

// File systems whose modes come from their mount options (a Steam library on FAT, exFAT or NTFS): one takes the
// change and keeps nothing, another refuses it.
int fchmod_keeps_nothing(int, unsigned) { return 0; }
// EPERM is what yields "Operation not permitted (os error 1)" in the expected line.
int fchmod_refused(int, unsigned) {
    errno = EPERM;
    return -1;
}

// A current file is never written again for its mode: Dota would read nothing new, yet a new file would make the
// running Dota look as if it had to be restarted. Its mode is tightened in place where that can be done, and is
// otherwise left as it is, said once per run.
TEST(DotaGsiSync, ACurrentFileThatIsNotPrivateIsTightenedInPlaceAndNeverRewritten) {
    struct Case {
        const char* what;
        // Applied to a current file that is already 0600 and old enough to have been loaded, so
        // each case states only what differs from that.
        std::function<void(const World&)> make;
        bool tightened;           // the file ends 0600; else it is left as it was, with one line
        std::string reason = {};  // that line's reason
        int (*fchmod)(int, unsigned) = nullptr;
        // Giving a file to another user takes root, so such a case is skipped for an ordinary
        // user.
        bool needs_root = false;
    };
    // Builds a step that sets the given mode. The inner lambda copies m, because the parameter is
    // gone by the time the step runs.
    auto mode = [](unsigned m) { return [m](const World& w) { fs::permissions(w.steam_config(), fs::perms(m)); }; };
    const Case cases[] = {
        {"mode 0644", mode(0644), true},
        {"mode 0640", mode(0640), true},
        {"mode 0644 with a second link",
         [](const World& w) {
             fs::permissions(w.steam_config(), fs::perms(0644));
             // Both names share one inode. Tightening in place reaches both, while writing a new
             // file would split them and change the inode checked below.
             fs::create_hard_link(w.steam_config(), w.t / "other-name.cfg");
         },
         true},
        {"mode 0644 where chmod keeps nothing", mode(0644), false,
         "the file system does not keep it (its mode is 0644)", fchmod_keeps_nothing},
        {"mode 0644 where chmod is refused", mode(0644), false, "Operation not permitted (os error 1)", fchmod_refused},
        {"another user's file of mode 0644",
         [](const World& w) {
             fs::permissions(w.steam_config(), fs::perms(0644));
             // No fchmod hook is set for this case, and root could change the mode, so the
             // expected reason has to come from a check of the owner rather than from a refused
             // call.
             ASSERT_EQ(::chown(w.steam_config().c_str(), 65534, 65534), 0);
         },
         false, "it is owned by another user", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        World w;
        fs::create_directories(w.steam_gsi());
        test::write_file(w.steam_config(), w.config_text());
        fs::permissions(w.steam_config(), fs::perms::owner_read | fs::perms::owner_write);
        // In place long before this Dota started: it has loaded it.
        test::set_mtime(w.steam_config(), ::time(nullptr) - 1000);
        // Comes after the base state is set up. Changing mode, link count or owner leaves the
        // modification time alone, so the file still looks loaded.
        c.make(w);
        const std::string real = fs::canonical(w.steam_config()).string();
        struct stat before {};
        // lstat looks at the name itself, while the canonical path leads to the file behind it, so
        // a replacement of either one is noticed.
        ASSERT_EQ(::lstat(w.steam_config().c_str(), &before), 0);
        const auto real_before = stamp(real);
        FakeProcessSource processes({ProcessState::running(w.dota(4242, "pf86/Steam/steamapps/common/dota 2 beta"))});
        auto system = w.system(processes);

        GsiSyncLock lock;  // one run of the program
        platform::test_hooks::set_fchmod_hook(c.fchmod);
        ::testing::internal::CaptureStderr();
        auto first = sync_gsi_config(system, w.target(), lock);
        // The second call shares the lock with the first, and the expected output still holds a
        // single line: the complaint is not repeated within one run.
        auto second = sync_gsi_config(system, w.target(), lock);
        const std::string said = ::testing::internal::GetCapturedStderr();
        platform::test_hooks::set_fchmod_hook(nullptr);
        ASSERT_TRUE(first.ok()) << first.error();
        ASSERT_TRUE(second.ok()) << second.error();

        struct stat after {};
        ASSERT_EQ(::lstat(w.steam_config().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the name now holds another file";
        EXPECT_EQ(stamp(real), real_before) << "rewritten";
        EXPECT_EQ(test::read_file(w.steam_config()), w.config_text());
        const unsigned real_mode = static_cast<unsigned>(fs::status(real).permissions()) & 0777;
        if (c.tightened) {
            EXPECT_EQ(real_mode, 0600u);
            EXPECT_EQ(said, "");
        } else {
            // Each case that cannot be tightened starts at 0644, so this is the mode from before
            // the calls.
            EXPECT_EQ(real_mode, 0644u) << "changed";
            EXPECT_EQ(said, "The Dota GSI config " + w.steam_config() +
                                " holds the GSI token and other users may read it; its mode cannot be made 0600 (" +
                                c.reason +
                                "). Keep the Steam library on a file system with Unix permissions, or mount it for "
                                "your user alone.\n");
        }
        auto status = gsi_config_status(system, w.target());
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(status.value()["installed"], true);
        // Dota started 900 s after the file was in place. Had the calls rewritten the file, its
        // new time would be later than the start and this would turn true.
        EXPECT_EQ(status.value()["dotaRestartRequired"], false);
        EXPECT_FALSE(fs::exists(w.marker()));
    }
}

// While the agent runs on its fallback configuration its endpoint may be port 1: Dota is never pointed at it.
TEST(DotaGsiSync, NothingIsWrittenForTheFallbackConfiguration) {
    const std::string error = "gsi-agent endpoint must be an explicit IPv4 loopback HTTP port";
    for (bool current_before : {false, true}) {
        SCOPED_TRACE(current_before ? "a current file for the old endpoint" : "no file");
        World w;
        fs::create_directories(w.steam_gsi());
        // This file names the ordinary endpoint and not port 1, so a sync that ignored the
        // configuration error would see a difference and rewrite it.
        if (current_before) test::write_file(w.steam_config(), w.config_text());
        // A sync that got as far as the restart decision would replace or delete this text, so
        // finding it unchanged shows that the call ended earlier.
        test::write_file(w.marker(), "left as it is");
        FakeProcessSource processes({ProcessState::running(w.dota(4242, "pf86/Steam/steamapps/common/dota 2 beta"))});
        auto system = w.system(processes);
        GsiTarget fallback = w.target("http://127.0.0.1:1", "");
        // Setting this field is what stops the calls: sync and install return its text unchanged,
        // and run_gsi_config_sync prints it after its own prefix.
        fallback.configuration_error = error;

        auto synced = sync_gsi_config(system, fallback);
        ASSERT_FALSE(synced.ok());
        EXPECT_EQ(synced.error(), error);
        auto installed = install_gsi_config(system, fallback);
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), error);
        ::testing::internal::CaptureStderr();
        run_gsi_config_sync(system, fallback);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to synchronize Dota GSI config: " + error + "\n");

        EXPECT_EQ(fs::exists(w.steam_config()), current_before);
        if (current_before) {
            EXPECT_EQ(test::read_file(w.steam_config()), w.config_text());
        }
        EXPECT_EQ(test::read_file(w.marker()), "left as it is");
    }
}

TEST(DotaGsiSync, DotaRestartedDuringTheWrite) {
    World w;
    // The new process reads as started after the write, so only the marker written right after the write
    // keeps the restart need.
    auto first = w.dota(100, "inst"), second = w.dota(200, "inst", -10);
    // snapshot, after the write, at the end
    FakeProcessSource processes({ProcessState::running(first), ProcessState::running(second)});
    auto synced = sync_gsi_config(w.system(processes), w.target());
    ASSERT_TRUE(synced.ok()) << synced.error();
    EXPECT_EQ(synced.value(), w.install_config("inst")) << "the new process leads to the same file";
    EXPECT_EQ(test::read_file(w.marker()), marker_for(second, w.install_config("inst"), w.config_text()));
    EXPECT_EQ(processes.listings(), 3u);
}

// A process that differs at the end of an attempt causes one more attempt, and a second such
// change is an error. The second attempt takes the end reading of the first as its snapshot, which
// is why five states cover both: three readings, then two.
TEST(DotaGsiSync, DotaChangedTwice) {
    World w;
    auto a = w.dota(100, "one"), b = w.dota(200, "two"), c = w.dota(300, "three");
    // attempt 1: snapshot a, after a, end b; attempt 2: after b, end c
    FakeProcessSource processes({ProcessState::running(a), ProcessState::running(a), ProcessState::running(b),
                                 ProcessState::running(b), ProcessState::running(c)});
    auto synced = sync_gsi_config(w.system(processes), w.target());
    ASSERT_FALSE(synced.ok());
    // The path is that of the second attempt, the last file written, and not the folder of the
    // process that is running now.
    EXPECT_EQ(synced.error(), "Dota process changed while synchronizing GSI config at " + w.install_config("two"));
    EXPECT_EQ(test::read_file(w.install_config("one")), w.config_text());
    EXPECT_EQ(test::read_file(w.install_config("two")), w.config_text()) << "nothing is undone";
    EXPECT_FALSE(fs::exists(w.install_config("three")));
}

TEST(DotaGsiSync, LegacyDuplicates) {
    const std::string legacy = "gamestate_integration_harnwick.cfg";
    struct Case {
        const char* name;
        std::string file_name;
        std::string content;
        // The backup takes the first free name: with the plain suffix and ".1" both present, the
        // moved file gets ".2".
        std::vector<std::string> existing_backups;
        std::string endpoint;
        std::string error;     // empty: success
        std::string moved_to;  // empty: stays
    } cases[] = {
        {"loopback",
         legacy,
         "\"harnwick\"\n{\n  \"uri\" \"http://127.0.0.1:3000/gsi\"\n}\n",
         {},
         kEndpoint,
         "",
         legacy + ".disabled-by-morvash"},
        {"loopback, backups exist",
         legacy,
         "\"uri\" \" HTTP://LOCALHOST:3000/GSI/ \"\n",
         {legacy + ".disabled-by-morvash", legacy + ".disabled-by-morvash.1"},
         kEndpoint,
         "",
         legacy + ".disabled-by-morvash.2"},
        {"the name in other letter case",
         "GameState_Integration_harnwick.CFG",
         "\"uri\" \"http://[::1]:9/gsi\"\n",
         {},
         kEndpoint,
         "",
         "GameState_Integration_harnwick.CFG.disabled-by-morvash"},
        {"a remote address", legacy, "\"uri\" \"http://192.0.2.1:3000/gsi\"\n", {}, kEndpoint, "", ""},
        {"no address", legacy, "\"harnwick\"\n{\n}\n", {}, kEndpoint, "", ""},
        {"our own address is not loopback",
         legacy,
         "\"uri\" \"http://127.0.0.1:3000/gsi\"\n",
         {},
         "http://192.0.2.1:45123",
         "",
         ""},
        {"not UTF-8",
         legacy,
         "\"uri\" \"http://127.0.0.1:3000/gsi\xFF\"\n",
         {},
         kEndpoint,
         "stream did not contain valid UTF-8",
         ""},
    };
    for (const auto& c : cases) {
        World w;
        test::write_file(w.steam_gsi() + "/" + c.file_name, c.content);
        // Each earlier backup gets its own text, so overwriting one would show in the last loop
        // below.
        for (const auto& b : c.existing_backups) test::write_file(w.steam_gsi() + "/" + b, "earlier " + b);
        FakeProcessSource processes;
        ::testing::internal::CaptureStdout();
        auto synced = sync_gsi_config(w.system(processes), w.target(c.endpoint));
        std::string out = ::testing::internal::GetCapturedStdout();
        if (c.error.empty()) {
            ASSERT_TRUE(synced.ok()) << c.name << ": " << synced.error();
        } else {
            ASSERT_FALSE(synced.ok()) << c.name;
            EXPECT_EQ(synced.error(), c.error) << c.name;
        }
        // Checked for the failing case as well: the error over an unreadable duplicate comes after
        // our own file is already in place.
        EXPECT_TRUE(fs::exists(w.steam_config())) << c.name << ": the configuration is written first";
        if (c.moved_to.empty()) {
            EXPECT_EQ(test::read_file(w.steam_gsi() + "/" + c.file_name), c.content) << c.name;
            EXPECT_EQ(out, "") << c.name;
        } else {
            EXPECT_FALSE(fs::exists(w.steam_gsi() + "/" + c.file_name)) << c.name;
            // The content is compared in full, so the move must keep the old file intact for
            // anyone who wants it back.
            EXPECT_EQ(test::read_file(w.steam_gsi() + "/" + c.moved_to), c.content) << c.name;
            EXPECT_EQ(out, "Disabled legacy duplicate GSI config. Backup: " + w.steam_gsi() + "/" + c.moved_to + "\n")
                << c.name;
        }
        for (const auto& b : c.existing_backups) {
            EXPECT_EQ(test::read_file(w.steam_gsi() + "/" + b), "earlier " + b) << c.name;
        }
    }
}

TEST(DotaGsiSync, StatusLooksOnlyAtTheWrittenFolderWhileDotaRuns) {
    World w;
    // Candidates without Dota: the configured folder (no file in it), then Steam's (a current file).
    w.env.set("DOTA_GSI_CONFIG_DIR", w.t / "custom/gsi");
    fs::create_directories(w.t.path() / "custom/gsi");
    test::write_file(w.steam_config(), w.config_text());

    FakeProcessSource idle;
    // With no Dota running the status goes through the candidates in order: the configured folder
    // holds no file, so the current one in Steam's folder is reported.
    auto not_running = gsi_config_status(w.system(idle), w.target());
    ASSERT_TRUE(not_running.ok()) << not_running.error();
    EXPECT_EQ(not_running.value().dump(), Json({{"installed", true},
                                                {"configPath", w.steam_config()},
                                                {"candidateDirs", {w.t / "custom/gsi", w.steam_gsi()}},
                                                {"dotaRunning", false},
                                                {"dotaRestartRequired", false}})
                                              .dump());

    auto dota = w.dota(4242, "inst");
    FakeProcessSource processes({ProcessState::running(dota)});
    // Now only the first candidate counts, the folder a sync would write to. Steam's current file
    // is still there, but it is not what this Dota reads, so nothing is reported as installed.
    auto running = gsi_config_status(w.system(processes), w.target());
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_EQ(running.value().dump(),
              Json({{"installed", false},
                    {"configPath", nullptr},
                    {"candidateDirs", {w.install_gsi("inst"), w.t / "custom/gsi", w.steam_gsi()}},
                    {"dotaRunning", true},
                    {"dotaRestartRequired", false}})
                  .dump());
    EXPECT_FALSE(fs::exists(w.install_config("inst"))) << "the status never writes the configuration";
    EXPECT_FALSE(fs::exists(w.marker()));
}

TEST(DotaGsiSync, ProcessErrorsEndTheCall) {
    World w;
    // The single failing state repeats, so the sync, the status and the run below all meet the
    // same error.
    FakeProcessSource processes({ProcessState::failing("Permission denied (os error 13)")});
    auto synced = sync_gsi_config(w.system(processes), w.target());
    ASSERT_FALSE(synced.ok());
    EXPECT_EQ(synced.error(), "failed to enumerate Dota processes: Permission denied (os error 13)");
    auto status = gsi_config_status(w.system(processes), w.target());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), synced.error());
    // The process list is read before anything is written, so a failure there leaves the folder as
    // it was.
    EXPECT_FALSE(fs::exists(w.steam_config()));

    ::testing::internal::CaptureStderr();
    run_gsi_config_sync(w.system(processes), w.target());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to synchronize Dota GSI config: failed to enumerate Dota processes: Permission denied (os error "
              "13)\n");
}

TEST(DotaGsiSync, ATokenThatWouldBreakTheFileIsRefusedWithoutShowingIt) {
    World w;
    FakeProcessSource processes;
    // The quote would end the token's string early, and the line after it would then read as a
    // second "uri" entry. The token starts with "secret" so that the check below can look for that
    // word in the error text.
    const std::string token = "secret\"\n  \"uri\" \"http://203.0.113.9/gsi";
    auto synced = sync_gsi_config(w.system(processes), w.target(kEndpoint, token));
    ASSERT_FALSE(synced.ok());
    EXPECT_EQ(synced.error().find("secret"), std::string::npos) << synced.error();
    EXPECT_FALSE(fs::exists(w.steam_config()));
}

TEST(DotaGsiSync, AnAbnormalEndBreaksTheLockForEveryLaterCall) {
    World w;
    FakeProcessSource processes;
    bool fail = true;
    // The listing happens while the sync holds the lock, so throwing here ends the call in the
    // middle of the locked part.
    processes.on_list = [&] {
        if (fail) throw std::runtime_error("out of memory");
    };
    GsiSyncLock lock;
    auto first = sync_gsi_config(w.system(processes), w.target(), lock);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "Dota GSI config synchronization failed: out of memory");
    // Listings work again from here on, so the failures that follow can only come from the state
    // of the lock.
    fail = false;
    auto later = sync_gsi_config(w.system(processes), w.target(), lock);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), "Dota GSI config synchronization lock is poisoned");
    auto installed = install_gsi_config(w.system(processes), w.target(), lock);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Dota GSI config synchronization lock is poisoned");
    EXPECT_FALSE(fs::exists(w.steam_config()));
    // Uses the same process source and target without passing a lock, and succeeds, so the damage
    // stays with the one lock object.
    EXPECT_TRUE(sync_gsi_config(w.system(processes), w.target()).ok()) << "the process-wide lock is another one";
}

TEST(DotaGsiSync, ASecondSynchronisationWaitsForTheFirst) {
    World w;
    auto dota = w.dota(4242, "inst");
    FakeProcessSource processes({ProcessState::running(dota)});
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::thread::id> order;
    // Runs in whichever thread is synchronising. It records that thread's id, and the first
    // listing then waits for release, which holds the first call in the middle of its work with
    // the lock taken. Waiting gives up m, so the test can inspect order meanwhile.
    processes.on_list = [&] {
        std::unique_lock lock(m);
        order.push_back(std::this_thread::get_id());
        cv.notify_all();
        if (order.size() == 1) cv.wait(lock, [&] { return release; });
    };
    GsiSyncLock lock;
    auto system = w.system(processes);
    auto target = w.target();
    auto startup = std::async(std::launch::async, [&] { return sync_gsi_config(system, target, lock); });
    {
        std::unique_lock guard(m);
        // Waits until the first call has reached its listing; otherwise the second could take the
        // lock first and the roles would be swapped.
        ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(10), [&] { return !order.empty(); }));
    }
    // The second call says where it is just before it asks for the lock, then blocks on it.
    std::promise<platform::ProcessId> asking;
    auto install = std::async(std::launch::async, [&] {
        asking.set_value(test_support::current_thread_id());
        return install_gsi_config(system, target, lock);
    });
    EXPECT_TRUE(test_support::blocks(asking.get_future().get())) << "the second call waits";
    {
        std::lock_guard guard(m);
        EXPECT_EQ(order.size(), 1u) << "the second call does not start while the first holds the lock";
        // Set while holding m, so the waiting thread cannot miss the change between testing the
        // condition and going to sleep.
        release = true;
    }
    cv.notify_all();
    auto first = startup.get();
    auto second = install.get();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    // The sync returns an optional path inside its result and install a plain one, hence the extra
    // value() on the first.
    EXPECT_EQ(second.value(), first.value().value());
    // The first made three readings (before, after the write, at the end); the second found the file current.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(std::vector<std::thread::id>(order.begin(), order.begin() + 3),
              std::vector<std::thread::id>(3, order[0]));
    // The second call makes just two readings, having no write to follow up. Together with the
    // three of the first that gives the five entries.
    EXPECT_EQ(order[3], order[4]);
    // Both threads exist at the same time, since the second starts while the first is held, so the
    // system cannot give them the same id.
    EXPECT_NE(order[3], order[0]);
}

TEST(DotaGsiSync, StartUpThreadIsNamed) {
    // Never destroyed, as the detached thread requires. No folder: a quiet success that touches nothing.
    static const auto& env = *new MapEnv;
    static auto& processes = *new FakeProcessSource;
    static auto& named = *new std::promise<std::optional<std::string>>;
    // The process list may be read more than once, and a second set_value on a promise throws.
    // exchange returns the old value, so the first listing sees false and sets the name, and later
    // ones see true and skip it.
    static std::atomic<bool> once{false};
    processes.on_list = [] {
        if (!once.exchange(true)) named.set_value(current_thread_name());
    };
    ASSERT_TRUE(start_gsi_config_sync(DotaSystem{env, PathStyle::posix, real_files(), processes, {}},
                                      GsiTarget{kEndpoint, kToken, "/nonexistent/quellix-test-data", std::nullopt})
                    .ok());
    auto name = named.get_future();
    // The name is read inside the started thread during its first listing, so the test has to wait
    // for that thread to get there; the limit turns a thread that never lists into a failure
    // instead of a hang.
    ASSERT_EQ(name.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(name.get(), "quellix-gsi-config-sync");
}

}  // namespace
}  // namespace quellix::dota
