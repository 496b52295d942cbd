// The Linux facts for the Dota integration: POSIX paths, procfs, the X11 window list, and Steam in the home
// folder.
#include "dota/native_linux.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "dota/steam.h"
#include "dota/system.h"
#include "dota/wine_path.h"
#include "platform/user_processes.h"
#include "platform/window_query.h"

namespace quellix::dota {
namespace {

bool names_a_dota_client(const Path& executable) {
    auto name = file_name(PathStyle::posix, executable);
    return name && (*name == "dota2" || equals_ignore_ascii_case(*name, "dota2.exe"));
}

class ProcfsProcess final : public DotaProcessSource::Process {
public:
    explicit ProcfsProcess(platform::OpenedProcess process) : process_(std::move(process)) {}
    Result<std::uint64_t> creation_time_100ns() const override { return process_.creation_time_100ns(); }

    Result<Path> executable_path() const override {
        auto executable = process_.executable_path();
        if (!executable || names_a_dota_client(executable.value())) return executable;
        // Wine's loader: the game it runs is on the command line. Where that cannot be mapped for
        // certain, the loader names the process.
        auto command_line = process_.command_line();
        if (!command_line) return executable;
        auto game = wine_dota_executable(command_line.value(), [this](char letter) { return drive_folder(letter); });
        if (!game) return executable;
        return std::move(*game);
    }

private:
    // Wine's own rule: WINEPREFIX, else ~/.wine, both from the process's environment; only an absolute
    // folder counts.
    std::optional<Path> wine_prefix() const {
        auto variable = [this](std::string_view name) -> std::optional<std::string> {
            auto value = process_.environment_value(name);
            return value ? value.value() : std::nullopt;
        };
        std::optional<Path> prefix = variable("WINEPREFIX");
        if (!prefix) {
            auto home = variable("HOME");
            if (home) prefix = join_path(PathStyle::posix, *home, ".wine");
        }
        if (!prefix || prefix->empty() || prefix->front() != '/') return std::nullopt;
        return prefix;
    }

    // The drive's link in the prefix's dosdevices folder; a relative target lies beside the links.
    std::optional<Path> drive_folder(char letter) const {
        auto prefix = wine_prefix();
        if (!prefix) return std::nullopt;
        const std::filesystem::path devices = std::filesystem::path(*prefix) / "dosdevices";
        std::error_code error;
        auto target = std::filesystem::read_symlink(devices / (std::string(1, letter) + ":"), error);
        if (error || target.empty()) return std::nullopt;
        if (target.is_relative()) target = (devices / target).lexically_normal();
        return target.string();
    }

    platform::OpenedProcess process_;
};

// Listed again and again (the host's window search every second, the main page's GSI check every 2 s while
// it waits), so the listing keeps its files open in between.
class ProcfsSource final : public DotaProcessSource {
public:
    explicit ProcfsSource(const std::filesystem::path& proc_root = "/proc") : table_(proc_root), watch_(proc_root) {}

    Result<std::vector<Entry>> processes() const override {
        auto images = watch_.list();
        if (!images) return std::move(images).take_error();
        std::vector<Entry> entries;
        for (auto& image : images.value()) entries.push_back({image.pid, std::move(image.image_name)});
        return entries;
    }

    Result<std::unique_ptr<Process>> open(std::uint32_t pid) const override {
        auto process = table_.open(pid);
        if (!process) return std::move(process).take_error();
        return std::unique_ptr<Process>(std::make_unique<ProcfsProcess>(std::move(process).value()));
    }

    // Asked at every GSI check while Dota runs (every 2 s while a restart is due), so one connection is kept
    // for all calls, which come from several threads, instead of a connection (and a read of the X
    // authority file) each; one that found no window at all is opened afresh for the next call, in case
    // the display went away. Without a display there are no windows, and the newest Dota process is taken.
    std::vector<TopLevelWindow> top_level_windows() const override {
        std::lock_guard lock(display_mutex_);
        if (!display_) display_.emplace(Env::real().get("DISPLAY"));
        std::vector<TopLevelWindow> windows;
        for (platform::WindowId id : display_->top_level_windows()) {
            // Titles and classes are not needed here: only the owner, the map state and the size.
            if (auto w = display_->inspect(id, platform::WindowNames::skip)) {
                windows.push_back({w->pid.value_or(0), w->visible, w->width, w->height});
            }
        }
        if (windows.empty()) display_.reset();
        return windows;
    }

private:
    platform::UserProcessTable table_;
    platform::UserProcessWatch watch_;
    mutable std::mutex display_mutex_;
    mutable std::optional<platform::WindowQuery> display_;
};

}  // namespace

std::unique_ptr<DotaProcessSource> procfs_dota_processes(std::filesystem::path proc_root) {
    return std::make_unique<ProcfsSource>(proc_root);
}

DotaSystem native_dota_system(const Env& env) {
    static const ProcfsSource processes;
    return DotaSystem{env, PathStyle::posix, real_files(), processes,
                      [](const Env& e, const FileView& files) { return linux_home_steam_roots(e, files); }};
}

}  // namespace quellix::dota
