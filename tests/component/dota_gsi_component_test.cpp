// The GSI synchronisation and status against real files and a real process named dota2.exe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../eventually.h"
#include "../temp_dir.h"
#include "dota/gsi_config.h"
#include "dota/gsi_sync.h"
#include "dota/restart_marker.h"
#include "support/digest.h"
#include "support/json.h"

namespace quellix::dota {
namespace {

namespace fs = std::filesystem;

// Exercises config installation, synchronisation and status on two Steam libraries laid out in a
// temporary directory. The fixture writes the library list and points the environment at it. Each
// test then swaps the native process source for one narrowed to chosen pids, calls the production
// functions and compares their answers with the files on disk. A fake process counts only while
// its pid is in that filter, so tests update the filter whenever they start or stop one. The first
// test is one long sequence whose later steps rely on files left by earlier ones.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kEndpoint = "http://127.0.0.1:45123";

// Reads to the end of the stream without asking for a size, which also suits /proc files. A file
// that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the bytes are flushed and the file closed before this returns.
void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A copy of a real program, started under the name dota2.exe.
class FakeDota {
public:
    explicit FakeDota(const fs::path& exe) : exe_(exe) {
        fs::create_directories(exe.parent_path());
        // Overwriting lets a second FakeDota use the same path, but the first must be stopped by
        // then: Linux refuses to write to a program file that is being executed.
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        pid_ = ::fork();
        // The child either becomes the sleeper or leaves through _exit, so it never runs the test
        // program's remaining tests or exit handlers.
        if (pid_ == 0) {
            ::execl(exe.c_str(), "dota2.exe", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Running once /proc shows the new image.
        bool started = test_support::eventually(
            [&] {
                std::error_code ec;
                // Until exec succeeds the link still names the test program. A failed read gives
                // an empty path instead of throwing, so the poll goes on. The link holds the
                // resolved path, so exe must contain no symlinks.
                return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == exe;
            },
            std::chrono::seconds(1), std::chrono::milliseconds(2));
        if (!started) ADD_FAILURE() << "the fake dota2.exe did not start";
    }
    ~FakeDota() { stop(); }
    void stop() {
        // Makes a second stop harmless, as when the destructor follows an explicit one. It also
        // covers a failed fork: kill with pid -1 would signal every process this user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

    // The creation time in 100 ns units since 1601, from the raw /proc fields.
    std::uint64_t creation_time_100ns() const {
        std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
        // The program name in parentheses may itself hold spaces or brackets, so parsing starts
        // two characters after the last one. The first word read is then field 3, and the loop
        // ends with field 22, the start time in clock ticks since boot.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 22; ++i) fields >> field;
        std::istringstream system(slurp("/proc/stat"));
        std::string line;
        std::uint64_t btime = 0;
        while (std::getline(system, line)) {
            if (line.rfind("btime ", 0) == 0) btime = std::stoull(line.substr(6));
        }
        // Boot time in Unix seconds is moved to the 1601 epoch and scaled to 100 ns. Ticks are
        // multiplied before the division to keep fractions of a second: at 100 ticks per second,
        // 250 ticks give 25,000,000 units, or 2.5 s.
        return (btime + 11'644'473'600ull) * 10'000'000ull +
               std::stoull(field) * 10'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    }

private:
    fs::path exe_;
    pid_t pid_ = -1;
};

// The real process table, narrowed to the processes this test started: other programs on the machine
// may run something called dota2.exe too.
class OnlyOurs final : public DotaProcessSource {
public:
    explicit OnlyOurs(const DotaProcessSource& real) : real_(real) {}
    // While this is empty, the process list is empty too, and Dota counts as not running.
    std::set<std::uint32_t> pids;

    Result<std::vector<Entry>> processes() const override {
        auto all = real_.processes();
        if (!all) return all;
        std::vector<Entry> ours;
        for (auto& e : all.value()) {
            if (pids.count(e.pid)) ours.push_back(std::move(e));
        }
        return ours;
    }
    Result<std::unique_ptr<Process>> open(std::uint32_t pid) const override { return real_.open(pid); }
    std::vector<TopLevelWindow> top_level_windows() const override { return real_.top_level_windows(); }

private:
    const DotaProcessSource& real_;
};

class DotaGsiComponent : public ::testing::Test {
protected:
    void SetUp() override {
        steam = root / "pf86/Steam";
        put(steam / "steamapps/libraryfolders.vdf",
            "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + steam.string() +
                "\"\r\n\t}\r\n\t\"1\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + (root / "lib2").string() + "\"\r\n\t}\r\n}\r\n");
        fs::create_directories(steam / "steamapps/common/dota 2 beta/game/dota/cfg");
        fs::create_directories(root / "lib2/steamapps/common/dota 2 beta/game/dota/cfg");
        // Both variables lead into the temporary directory, to keep the Steam of the user running
        // the tests out of the search.
        env.set("ProgramFiles(x86)", (root / "pf86").string());
        env.set("HOME", (root / "home").string());
    }
    std::string steam_gsi() const {
        return (steam / "steamapps/common/dota 2 beta/game/dota/cfg/gamestate_integration").string();
    }
    std::string lib2_gsi() const {
        return (root / "lib2/steamapps/common/dota 2 beta/game/dota/cfg/gamestate_integration").string();
    }
    fs::path dota_exe() const { return steam / "steamapps/common/dota 2 beta/game/bin/win64/dota2.exe"; }
    fs::path marker() const { return root / "data/dota-gsi-restart-required.json"; }
    GsiTarget target() const { return {kEndpoint, kToken, root / "data", std::nullopt}; }

    // A failed status records its error and returns a null value, so the caller's comparison fails
    // as well instead of throwing.
    Json status(const DotaSystem& system) {
        auto answer = gsi_config_status(system, target());
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer.ok() ? answer.value() : Json();
    }

    // Must stay declared before root, which is initialised from it.
    test_support::TempDir temp;
    fs::path root = temp.path(), steam;
    MapEnv env;
};

// The path is ignored when nothing is installed. The order of dirs matters, because JSON arrays
// compare element by element.
Json expected_status(bool installed, const std::string& path, std::vector<std::string> dirs, bool running,
                     bool restart) {
    Json status = Json::object();
    status["installed"] = installed;
    status["configPath"] = installed ? Json(path) : Json(nullptr);
    status["candidateDirs"] = dirs;
    status["dotaRunning"] = running;
    status["dotaRestartRequired"] = restart;
    return status;
}

TEST_F(DotaGsiComponent, SynchronisationAndStatusFollowTheRunningDota) {
    DotaSystem native = native_dota_system(env);
    OnlyOurs processes(native.processes);
    DotaSystem system{native.env, native.style, native.files, processes, native.system_steam_roots};
    const std::string config = steam_gsi() + "/gamestate_integration_morvash.cfg";
    const std::string legacy = steam_gsi() + "/gamestate_integration_harnwick.cfg";
    put(legacy, "\"harnwick\"\n{\n  \"uri\" \"http://127.0.0.1:3000/gsi\"\n}\n");

    FakeDota dota(dota_exe());
    processes.pids = {static_cast<std::uint32_t>(dota.pid())};

    ::testing::internal::CaptureStdout();
    auto synced = sync_gsi_config(system, target());
    // The capture ends before the first assertion, so an early return cannot leave standard output
    // redirected.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(synced.ok()) << synced.error();
    ASSERT_EQ(synced.value(), config);

    // The file, whole and private, and nothing else left behind.
    EXPECT_EQ(sha256_hex(slurp(config)), "7bfaad1ef70e87026e8e6985dba8f28b5c00725d3081692fd8dfe6b523bf7259");
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(steam_gsi())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"gamestate_integration_morvash.cfg",
                                            "gamestate_integration_harnwick.cfg.disabled-by-morvash"}));
    EXPECT_EQ(out, "Disabled legacy duplicate GSI config. Backup: " + legacy + ".disabled-by-morvash\n");

    // The marker names this very process.
    std::string marker_text = slurp(marker());
    // Calling back() on an empty string is undefined, so an absent marker has to stop the test
    // here.
    ASSERT_FALSE(marker_text.empty());
    EXPECT_NE(marker_text.back(), '\n');
    Json marker_json = Json::parse(marker_text);
    std::vector<std::string> keys;
    for (const auto& item : marker_json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "pid", "processCreationTime100ns", "executablePath",
                                              "configPath", "configSha256"}));
    EXPECT_EQ(marker_json["pid"], dota.pid());
    EXPECT_EQ(marker_json["processCreationTime100ns"], dota.creation_time_100ns());
    EXPECT_EQ(marker_json["executablePath"], dota_exe().string());
    EXPECT_EQ(marker_json["configPath"], config);
    EXPECT_EQ(marker_json["configSha256"], sha256_hex(slurp(config)));

    // The running Dota's folder is the Steam library's folder, reached twice with the same text.
    EXPECT_EQ(status(system), expected_status(true, config, {steam_gsi(), lib2_gsi()}, true, true));

    dota.stop();
    processes.pids.clear();
    // With no process to put its folder first, the candidates return to path order, where lib2
    // sorts before pf86.
    EXPECT_EQ(status(system), expected_status(true, config, {lib2_gsi(), steam_gsi()}, false, false));
    // Status itself removes the stale marker, since no synchronisation ran in between.
    EXPECT_FALSE(fs::exists(marker())) << "no Dota, no marker";

    // A Dota started after the file was written has loaded it.
    struct timespec old[2] = {{::time(nullptr) - 5, 0}, {::time(nullptr) - 5, 0}};
    // Process start times rest on a boot time in whole seconds, so a file written just before the
    // start could look newer. Five seconds clears that doubt.
    ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), old, 0), 0);
    FakeDota later(dota_exe());
    processes.pids = {static_cast<std::uint32_t>(later.pid())};
    EXPECT_EQ(status(system), expected_status(true, config, {steam_gsi(), lib2_gsi()}, true, false));

    ::stat(config.c_str(), &st);
    // A replacement by rename would change the inode, and a rewrite in place would move the
    // backdated time, even when compared in whole seconds.
    auto before = std::make_pair(st.st_ino, st.st_mtim.tv_sec);
    auto again = sync_gsi_config(system, target());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), config);
    ::stat(config.c_str(), &st);
    EXPECT_EQ(std::make_pair(st.st_ino, st.st_mtim.tv_sec), before) << "a current file is not rewritten";
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(DotaGsiComponent, WithoutDotaTheFirstLibraryFolderIsWritten) {
    DotaSystem native = native_dota_system(env);
    OnlyOurs processes(native.processes);
    DotaSystem system{native.env, native.style, native.files, processes, native.system_steam_roots};
    auto installed = install_gsi_config(system, target());
    ASSERT_TRUE(installed.ok()) << installed.error();
    // Neither library has a Dota manifest here, so path order alone decides.
    EXPECT_EQ(installed.value(), lib2_gsi() + "/gamestate_integration_morvash.cfg");
    EXPECT_EQ(status(system), expected_status(true, lib2_gsi() + "/gamestate_integration_morvash.cfg",
                                              {lib2_gsi(), steam_gsi()}, false, false));
}

TEST_F(DotaGsiComponent, SteamsRecordOfTheInstallationWinsOverACfgFolderLeftBehind) {
    // Both libraries keep a cfg folder; Steam's manifest of Dota is in the one that comes second in path order.
    put(steam / "steamapps/appmanifest_570.acf", "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n}\n");
    DotaSystem native = native_dota_system(env);
    OnlyOurs processes(native.processes);
    DotaSystem system{native.env, native.style, native.files, processes, native.system_steam_roots};
    auto installed = install_gsi_config(system, target());
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(installed.value(), steam_gsi() + "/gamestate_integration_morvash.cfg");
    // This is the gamestate_integration folder; the cfg folder above it exists from the set-up.
    EXPECT_FALSE(fs::exists(lib2_gsi())) << "nothing is written into the library Dota left";
}

}  // namespace
}  // namespace quellix::dota
