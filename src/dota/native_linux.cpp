// The Linux facts for the Dota integration: POSIX paths, procfs, the X11 window list, and Steam in the home
// folder.
#include "dota/steam.h"
#include "dota/system.h"
#include "platform/user_processes.h"
#include "platform/window_query.h"

namespace quellix::dota {
namespace {

class ProcfsProcess final : public DotaProcessSource::Process {
public:
    explicit ProcfsProcess(platform::OpenedProcess process) : process_(std::move(process)) {}
    Result<std::uint64_t> creation_time_100ns() const override { return process_.creation_time_100ns(); }
    Result<Path> executable_path() const override { return process_.executable_path(); }

private:
    platform::OpenedProcess process_;
};

// Listed again and again (the host's window search every second, the main page's GSI check every 2 s while
// it waits), so the listing keeps its files open in between.
class ProcfsSource final : public DotaProcessSource {
public:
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

    // A connection of its own for each call: calls come from several threads, and nothing is kept between
    // them. Without a display there are no windows, and the newest Dota process is taken.
    std::vector<TopLevelWindow> top_level_windows() const override {
        platform::WindowQuery query(Env::real().get("DISPLAY"));
        std::vector<TopLevelWindow> windows;
        for (const auto& w : query.list_windows()) windows.push_back({w.pid.value_or(0), w.visible, w.width, w.height});
        return windows;
    }

private:
    platform::UserProcessTable table_;
    platform::UserProcessWatch watch_;
};

}  // namespace

DotaSystem native_dota_system(const Env& env) {
    static const ProcfsSource processes;
    return DotaSystem{env, PathStyle::posix, real_files(), processes,
                      [](const Env& e, const FileView&) { return linux_home_steam_roots(e); }};
}

}  // namespace quellix::dota
