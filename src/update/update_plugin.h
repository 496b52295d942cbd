#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/app.h"
#include "update/https.h"
#include "update/settings.h"

namespace quellix::update {

// The pages' "plugin:updater|check", "|download" and "|install"; an offer and its downloaded file are a
// resource that "plugin:resources|close" releases. Nothing downloaded is made executable or put in place
// before it verifies against the configured key, when the download ends and again right before the install.
class UpdatePlugin final : public shell::Plugin {
public:
    struct Limits {
        std::size_t max_artifact_bytes = 512u << 20;
        std::chrono::milliseconds progress_interval{250};
        HttpsOptions https;
    };

    // `executable` is the program's own file as resolved at start: what the install replaces. A start
    // removes the staging files that an earlier run left beside it.
    UpdatePlugin(UpdateSettings settings, std::string current_version, std::filesystem::path executable, Limits limits);
    ~UpdatePlugin() override;

    std::string name() const override { return "updater"; }
    bool invoke(shell::App& app, const std::string& operation, const shell::Invocation& call) override;
    bool close_resource(shell::App& app, std::uint32_t rid) override;

    // The event that carries a download's start, progress and finish to the calling window.
    static constexpr const char* kDownloadEvent = "updater:download";

    // An install's answer when the downloaded file no longer verifies, or was lost with a failed flush: it
    // is removed, and only a new download can bring the update. Any other failed install keeps the file,
    // so the same update can be installed again; it is verified again first.
    static constexpr const char* kDownloadRemoved = "the downloaded update was removed: download it again";

private:
    struct Held;
    void check(const shell::Invocation& call);
    void download(const shell::App& app, const shell::Invocation& call, std::shared_ptr<Held> held);
    void install(const shell::Invocation& call, std::shared_ptr<Held> held);
    std::shared_ptr<Held> held(std::uint32_t rid);

    UpdateSettings settings_;
    std::string current_version_;
    std::filesystem::path executable_;
    Limits limits_;
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<Held>> held_;
    std::uint32_t next_rid_ = 1;
};

}  // namespace quellix::update
