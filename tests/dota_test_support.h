/*
 * Stands in for the file system and the process table that the Dota code reads, and adds small
 * helpers for real files and times. FakeWindowsFiles answers path questions from memory.
 * FakeProcessSource plays a script of ProcessState values: a call to `processes` selects the
 * state, and `open` and `top_level_windows` then answer from that same state until the next
 * listing. Errors are scripted as texts, in a state for the listing or in a FakeProcess for one
 * step of looking at it.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dota/paths.h"
#include "dota/process_identity.h"
#include "dota/system.h"
#include "support/env.h"
#include "temp_dir.h"

namespace quellix::dota::test {

namespace fs = std::filesystem;

using test_support::TempDir;

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty text, so a test that cares about the difference must
// check that the file exists.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the access time along with the modification time, both to a whole second.
inline void set_mtime(const fs::path& path, std::int64_t unix_seconds) {
    timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Shifts from the Unix epoch to 1601, then counts in 100 ns ticks: 0 gives 116,444,736,000,000,000
// and 1 gives ten million more. The sum is made while still signed, so times between 1601 and 1970
// work too.
inline std::uint64_t to_100ns_since_1601(std::int64_t unix_seconds) {
    return static_cast<std::uint64_t>(unix_seconds + 11'644'473'600) * 10'000'000u;
}

// Windows files for the pure path rules: names compare without regard to case and either slash
// separates, as on Windows.
class FakeWindowsFiles final : public FileView {
public:
    // Registers this one path; parents are not implied, neither here nor in `file`, so a test adds
    // each folder that the code will ask for.
    FakeWindowsFiles& folder(const std::string& path) {
        folders_.insert(key(path));
        return *this;
    }
    FakeWindowsFiles& file(const std::string& path, std::string content) {
        files_[key(path)] = std::move(content);
        return *this;
    }
    bool exists(const Path& path) const override { return folders_.count(key(path)) || files_.count(key(path)); }
    bool is_file(const Path& path) const override { return files_.count(key(path)) != 0; }
    std::optional<std::string> read(const Path& path) const override {
        auto it = files_.find(key(path));
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    // Gives the path back as it was asked, with its case and slashes unchanged; no links are
    // resolved.
    std::optional<Path> real_path(const Path& path) const override {
        if (!exists(path)) return std::nullopt;
        return path;
    }

private:
    // The one spelling under which paths are stored and looked up: "C:/Games/Dota/" becomes
    // "c:\games\dota". Trailing separators go only while more than three characters remain, so the
    // root "C:\" keeps its own.
    static std::string key(std::string path) {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        while (path.size() > 3 && path.back() == '\\') path.pop_back();
        return ascii_lower(path);
    }
    std::set<std::string> folders_;
    std::map<std::string, std::string> files_;
};

// Each error text makes one step fail: opening the process, reading its creation time or reading
// its executable path. Without them all three succeed.
struct FakeProcess {
    FakeProcess(std::uint32_t pid, std::uint64_t created, Path exe, std::string name = "dota2.exe")
        : pid(pid), image_name(std::move(name)), creation_time_100ns(created), executable_path(std::move(exe)) {}
    FakeProcess& failing_open(std::string text) {
        open_error = std::move(text);
        return *this;
    }
    FakeProcess& failing_time(std::string text) {
        time_error = std::move(text);
        return *this;
    }
    FakeProcess& failing_exe(std::string text) {
        exe_error = std::move(text);
        return *this;
    }

    std::uint32_t pid;
    std::string image_name;
    std::uint64_t creation_time_100ns;
    Path executable_path;
    std::optional<std::string> open_error;
    std::optional<std::string> time_error;
    std::optional<std::string> exe_error;
};

// The process table at one reading.
struct ProcessState {
    std::vector<FakeProcess> processes;
    std::vector<TopLevelWindow> windows;
    std::optional<std::string> list_error;

    static ProcessState none() { return {}; }
    // One process that matches `identity` in pid, creation time and path, under the default image
    // name dota2.exe.
    static ProcessState running(const DotaProcessIdentity& identity) {
        return of({FakeProcess(identity.pid, identity.creation_time_100ns, identity.executable_path)});
    }
    static ProcessState of(std::vector<FakeProcess> processes, std::vector<TopLevelWindow> windows = {}) {
        ProcessState state;
        state.processes = std::move(processes);
        state.windows = std::move(windows);
        return state;
    }
    // Only the listing reports the error; this state has no processes or windows, so a later
    // `open` finds nothing.
    static ProcessState failing(std::string text) {
        ProcessState state;
        state.list_error = std::move(text);
        return state;
    }
};

// A process table that moves to the next scripted state at every listing (the last state stays).
class FakeProcessSource final : public DotaProcessSource {
public:
    FakeProcessSource() : script_{ProcessState::none()} {}
    // The script must hold at least one state, since the index of the last one is its size minus
    // one.
    explicit FakeProcessSource(std::vector<ProcessState> script) : script_(std::move(script)) {}

    // Runs at every listing, before the state is taken (tests block or throw here).
    std::function<void()> on_list;

    Result<std::vector<Entry>> processes() const override {
        // Called before the lock is taken, so a hook that blocks does not hold up other threads,
        // and the hook may itself call `listings`.
        if (on_list) on_list();
        std::lock_guard guard(mutex_);
        // With two states, the first listing uses 0, the second 1, and the third and later ones
        // stay at 1. A listing that fails is counted too and moves the script on.
        current_ = std::min(listings_, script_.size() - 1);
        ++listings_;
        const auto& state = script_[current_];
        if (state.list_error) return err(*state.list_error);
        std::vector<Entry> entries;
        for (const auto& p : state.processes) entries.push_back({p.pid, p.image_name});
        return entries;
    }

    // Looks in the state of the latest listing, or in the first state if there was none yet. A pid
    // listed earlier but absent now gives the not-found error, as for a process that ended in
    // between.
    Result<std::unique_ptr<Process>> open(std::uint32_t pid) const override {
        std::lock_guard guard(mutex_);
        for (const auto& p : script_[current_].processes) {
            if (p.pid != pid) continue;
            if (p.open_error) return err(*p.open_error);
            return std::unique_ptr<Process>(std::make_unique<Opened>(p));
        }
        return err("No such file or directory (os error 2)");
    }

    std::vector<TopLevelWindow> top_level_windows() const override {
        std::lock_guard guard(mutex_);
        return script_[current_].windows;
    }

    std::size_t listings() const {
        std::lock_guard guard(mutex_);
        return listings_;
    }

private:
    // Holds its own copy of the process, so an opened one keeps its answers after the script moves
    // on. Its time and path errors appear when they are asked for, after a successful open.
    struct Opened final : Process {
        explicit Opened(FakeProcess p) : p(std::move(p)) {}
        Result<std::uint64_t> creation_time_100ns() const override {
            if (p.time_error) return err(*p.time_error);
            return p.creation_time_100ns;
        }
        Result<Path> executable_path() const override {
            if (p.exe_error) return err(*p.exe_error);
            return p.executable_path;
        }
        FakeProcess p;
    };

    std::vector<ProcessState> script_;
    // Mutable because the interface's methods are const, yet a listing advances the script. The
    // mutex guards both counters, so threads may list and open at once.
    mutable std::mutex mutex_;
    mutable std::size_t listings_ = 0;
    mutable std::size_t current_ = 0;
};

}  // namespace quellix::dota::test
