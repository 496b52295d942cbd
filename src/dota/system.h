#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dota/paths.h"
#include "dota/process_identity.h"
#include "support/env.h"

namespace quellix::dota {

// What the Steam and Dota search asks of the file system: queries only, links followed.
class FileView {
public:
    virtual ~FileView() = default;
    // The attribute query succeeds: a file or a folder.
    virtual bool exists(const Path& path) const = 0;
    // Exists and is not a folder.
    virtual bool is_file(const Path& path) const = 0;
    // The whole content, or none when it cannot be read.
    virtual std::optional<std::string> read(const Path& path) const = 0;
    // The absolute path with every link resolved; none when the path does not exist.
    virtual std::optional<Path> real_path(const Path& path) const = 0;
};

// The machine as the Dota integration sees it. The environment is read again at every search.
struct DotaSystem {
    const Env& env;
    PathStyle style;
    const FileView& files;
    const DotaProcessSource& processes;
    // Steam roots of this operating system that follow the ones the environment names (Windows: the
    // Steam folders of each existing drive; Linux: the home folder's Steam locations).
    std::function<std::vector<Path>(const Env&, const FileView&)> system_steam_roots;
};

// The file system through the platform's file service.
const FileView& real_files();

// This machine: its path rules, files, processes and Steam locations, with `env`. The references are
// kept: `env` must outlive the result. One process source serves every result; it keeps the names' files
// open between listings, for callers that list again and again (the overlay host's window search).
DotaSystem native_dota_system(const Env& env);

// What the agent gives the Dota integration (the agent state supplies these).
struct GsiTarget {
    std::string endpoint;        // the agent's base address, without a trailing slash
    std::string gsi_auth_token;  // may be empty
    std::filesystem::path data_dir;
    // Set while the agent runs on its fallback configuration (the endpoint may be port 1): the error that
    // made it fall back. Nothing is written for such a target.
    std::optional<std::string> configuration_error;
};

}  // namespace quellix::dota
