#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dota/paths.h"
#include "support/result.h"

// Which Dota 2 client runs: its process id, creation time and executable. Every call reads the process
// table afresh; nothing is cached.
namespace quellix::dota {

struct DotaProcessIdentity {
    std::uint32_t pid = 0;
    // 100 ns units since 1601-01-01 00:00 UTC.
    std::uint64_t creation_time_100ns = 0;
    Path executable_path;

    bool operator==(const DotaProcessIdentity&) const = default;
};

// One top-level window, in the order the system enumerates them.
struct TopLevelWindow {
    std::uint32_t pid = 0;  // 0 when the system names no owner
    bool visible = false;
    std::int64_t client_width = 0;
    std::int64_t client_height = 0;
};

// What the operating system tells about processes and windows. Error texts are the system's own; this
// module adds what it was doing.
class DotaProcessSource {
public:
    struct Entry {
        std::uint32_t pid = 0;
        std::string image_name;
    };

    class Process {
    public:
        virtual ~Process() = default;
        virtual Result<std::uint64_t> creation_time_100ns() const = 0;
        virtual Result<Path> executable_path() const = 0;
    };

    virtual ~DotaProcessSource() = default;
    // The processes of the current user.
    virtual Result<std::vector<Entry>> processes() const = 0;
    virtual Result<std::unique_ptr<Process>> open(std::uint32_t pid) const = 0;
    virtual std::vector<TopLevelWindow> top_level_windows() const = 0;
};

using DotaProcessIds = std::set<std::uint32_t>;

// The game folder of a Dota client's executable: its third folder up (game/bin/win64/dota2.exe,
// game/bin/linuxsteamrt64/dota2), when that folder is named "game" and the executable "dota2.exe", both
// ignoring ASCII case, or, with POSIX paths, exactly "dota2" (the native Linux client). The two folders
// between are not tested.
std::optional<Path> dota_game_folder(PathStyle style, std::string_view executable);

// Processes whose image name is "dota2.exe", ignoring ASCII case (the Windows client, also under Steam's
// compatibility layer), and processes named exactly "dota2" whose executable is the native Linux client's
// (named "dota2" in a game folder); a process whose executable cannot be read then does not count.
Result<DotaProcessIds> find_dota_process_ids(const DotaProcessSource& source);

Result<DotaProcessIdentity> identify_dota_process(const DotaProcessSource& source, std::uint32_t pid);

struct LargestWindowSearch {
    const DotaProcessIds& ids;
    bool found = false;
    std::uint64_t area = 0;
    std::uint32_t pid = 0;
};

// One step of the search for the Dota process that owns the largest visible window: of equal areas the
// first one seen stays.
void find_largest_dota_window(const TopLevelWindow& window, LargestWindowSearch& search);

// The owner of the largest visible Dota window; without one, the newest Dota process that can be read.
// None when no Dota process runs.
Result<std::optional<DotaProcessIdentity>> current_dota_process(const DotaProcessSource& source);

}  // namespace quellix::dota
