/*
 * Keeps Dota's GSI file in step with the agent's address and token, and records in a marker which
 * running Dota may still be using older settings. sync_gsi_config takes the lock and runs
 * sync_locked, which writes the file, moves a legacy duplicate aside and then checks that Dota did
 * not change meanwhile. The page command and the background thread both go through it.
 * gsi_config_status answers the pages without taking the lock or writing the configuration.
 */
#include "dota/gsi_sync.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "dota/gsi_config.h"
#include "dota/restart_marker.h"
#include "dota/steam.h"
#include "platform/files.h"
#include "platform/io_error.h"
#include "support/digest.h"
#include "support/text.h"
#include "support/thread_name.h"
#include "support/utf8.h"

namespace quellix::dota {
namespace {

using Snapshot = std::optional<DotaProcessIdentity>;

constexpr std::string_view kNoFolderMessage =
    "Не нашёл Dota 2 cfg/gamestate_integration. Открой Steam/Dota или задай путь вручную позже.";

// The caller supplies the line break. The flush makes the message appear at once even when the
// stream is a pipe or a file.
void print_line(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

Result<void> remove_or_write_marker(const DotaSystem& system, const GsiTarget& target, const Snapshot& process,
                                    const Path& path, const std::string& digest) {
    // The marker ties a change to the process that was running at the time. With no Dota running
    // there is nothing to restart, so an earlier marker is removed instead.
    if (!process) return remove_restart_marker(target.data_dir);
    return write_restart_marker(system.style, target.data_dir, build_restart_marker(*process, path, digest));
}

// Moves the first legacy duplicate of `folder` aside when it points at a loopback GSI address.
Result<void> disable_legacy_duplicate(const DotaSystem& system, const Path& folder) {
    auto names = platform::list_directory(folder);
    if (!names) return std::move(names).take_error();
    std::optional<Path> legacy;
    for (const auto& name : names.value()) {
        // Ignoring case finds the file under whatever spelling the folder lists, and the listed
        // name, not the constant, is used to build its path.
        if (!equals_ignore_ascii_case(lossy_text(name), kLegacyGsiConfigFileName)) continue;
        Path candidate = join_path(system.style, folder, name);
        auto status = platform::file_status(candidate);
        // An entry that is not a file, or whose status cannot be read, does not end the search;
        // another spelling may follow.
        if (!status || status->type != platform::FileStatus::Type::file) continue;
        legacy = std::move(candidate);
        break;
    }
    if (!legacy) return ok();

    auto bytes = platform::read_small_file(*legacy, {kGsiConfigFile.max_bytes, true});
    if (!bytes) return std::move(bytes).take_error();
    if (!is_valid_utf8(bytes.value())) return err("stream did not contain valid UTF-8");
    auto uri = find_quoted_value(bytes.value(), "uri");
    // A legacy file without an address, or with one that is not a loopback GSI address, is not
    // treated as a duplicate and stays in place.
    if (!uri || !is_loopback_gsi_uri(*uri)) return ok();

    // The free backup name is taken only if it is still free at the move, so no earlier backup is lost.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name is worked out anew in each round, because a move that reports false means that
        // someone took it in between. A real failure of the move ends the loop at once.
        Path backup = legacy_backup_path(system, *legacy);
        auto moved = platform::rename_no_replace(*legacy, backup);
        if (!moved) return std::move(moved).take_error();
        if (moved.value()) {
            print_line(stdout, "Disabled legacy duplicate GSI config. Backup: " + lossy_text(backup) + "\n");
            return ok();
        }
    }
    // Reached only when all 100 names were taken between the test and the move.
    return err(platform::io_error_text(EEXIST));
}

// A current file keeps its inode and its modification time, so the restart decision sees nothing new: its mode
// is tightened where that can be done, and otherwise it is left as it is.
void keep_current_file_private(const Path& path, GsiSyncState& state) {
    auto tightened = platform::make_own_file_private(path);
    // The flag lives in the state behind the lock, so repeated synchronisations print the warning
    // once, not each time.
    if (tightened || state.mode_kept_said) return;
    state.mode_kept_said = true;
    print_line(stderr, "The Dota GSI config " + lossy_text(path) +
                           " holds the GSI token and other users may read it; its mode cannot be made 0600 (" +
                           tightened.error() +
                           "). Keep the Steam library on a file system with Unix permissions, or mount it for "
                           "your user alone.\n");
}

// The caller must hold the lock that owns `state`. An empty optional means that no Dota folder was
// found, which is not an error at this level; otherwise the value is the path of the synchronised
// file.
Result<std::optional<std::string>> sync_locked(const DotaSystem& system, const GsiTarget& target, GsiSyncState& state) {
    // Never point Dota at an address that no agent of ours answers.
    if (target.configuration_error) return err(*target.configuration_error);
    const std::string address = gsi_address(target.endpoint);
    const std::string text = gsi_config_text(address, target.gsi_auth_token);
    // Checked before anything on disk is touched. The token is trimmed as gsi_config_text trims
    // it, so a line break at its end is accepted and one in its middle is not.
    if (!gsi_config_value_is_writable(address) ||
        !gsi_config_value_is_writable(trim_unicode_whitespace(target.gsi_auth_token))) {
        return err(
            "GSI config cannot hold the agent address or GSI token: it contains a double quote, a line "
            "break or a NUL character");
    }

    auto first = current_dota_process(system.processes);
    if (!first) return std::move(first).take_error();
    Snapshot snapshot = std::move(first).value();

    std::optional<Path> last_path;
    // The first round works from the process seen above, the second from the one seen at the end
    // of the first. Two rounds bound the work if Dota keeps restarting.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto folders = dota_gsi_dirs(system, snapshot);
        if (folders.empty()) return std::optional<std::string>();
        // Only the first folder is written; gsi_config_status relies on this while Dota runs.
        const Path& folder = folders.front();
        if (auto created = platform::create_directories(folder); !created) return std::move(created).take_error();
        Path path = join_path(system.style, folder, kGsiConfigFileName);

        if (!gsi_config_is_current(path, address, target.gsi_auth_token)) {
            std::string digest = sha256_hex(text);
            // The marker goes first. If the file were replaced first and the marker then failed, a
            // running Dota would keep its old settings with nothing to record it.
            if (auto marked = remove_or_write_marker(system, target, snapshot, path, digest); !marked) {
                return std::move(marked).take_error();
            }
            if (auto written = write_file_atomically(system.style, path, text); !written) {
                return std::move(written).take_error();
            }
            // Dota may have started, ended or restarted during the write. If process 10 gave way
            // to process 20, the new one may have read the old file, so the marker is written
            // again for 20; if none runs any more, it is removed.
            auto after = current_dota_process(system.processes);
            if (!after) return std::move(after).take_error();
            if (!after.value() || !same_dota_process(system.style, after.value(), snapshot)) {
                if (auto marked = remove_or_write_marker(system, target, after.value(), path, digest); !marked) {
                    return std::move(marked).take_error();
                }
            }
        } else {
            keep_current_file_private(path, state);
        }

        // Legacy files are moved aside only when our own address is a loopback one too. This runs
        // even when the file was already current, so a duplicate that appears later is still
        // caught.
        if (is_loopback_gsi_uri(address)) {
            if (auto moved = disable_legacy_duplicate(system, folder); !moved) return std::move(moved).take_error();
        }

        last_path = path;
        auto end = current_dota_process(system.processes);
        if (!end) return std::move(end).take_error();
        // A different process is acceptable as long as its first folder leads to the same file. If
        // Dota started during the round and uses this folder, the work stands; if it uses another
        // one, the next round writes there.
        bool stable = same_dota_process(system.style, end.value(), snapshot);
        if (!stable) {
            auto now = dota_gsi_dirs(system, end.value());
            stable = !now.empty() &&
                     paths_equal(system.style, join_path(system.style, now.front(), kGsiConfigFileName), path);
        }
        if (stable) {
            auto required = dota_restart_required(system, target.data_dir, path, end.value());
            if (!required) return std::move(required).take_error();
            return std::optional<std::string>(lossy_text(path));
        }
        // The next round chooses its folder and its marker from the process that runs now.
        snapshot = std::move(end).value();
    }
    // last_path is set here: both rounds must have reached their end for the loop to finish, and
    // each sets it on the way.
    return err("Dota process changed while synchronizing GSI config at " + lossy_text(*last_path));
}

}  // namespace

GsiSyncLock& gsi_sync_lock() {
    // Created on first use, which the language makes safe between threads, and then shared by
    // everyone who calls this function.
    static GsiSyncLock lock;
    return lock;
}

bool same_dota_process(PathStyle style, const std::optional<DotaProcessIdentity>& a,
                       const std::optional<DotaProcessIdentity>& b) {
    // Two absent processes count as the same, one absent and one present do not.
    if (!a || !b) return !a && !b;
    // The system reuses process numbers, so the creation time is compared as well: pid 4120
    // created at 500 and pid 4120 created at 900 are two different runs.
    return a->pid == b->pid && a->creation_time_100ns == b->creation_time_100ns &&
           paths_equal(style, a->executable_path, b->executable_path);
}

Result<std::optional<std::string>> sync_gsi_config(const DotaSystem& system, const GsiTarget& target,
                                                   GsiSyncLock& lock) {
    // An exception that leaves the body while the lock is held marks it broken; it stops here.
    try {
        auto held = lock.lock("Dota GSI config synchronization lock is poisoned");
        if (!held) return std::move(held).take_error();
        return sync_locked(system, target, *held.value());
    } catch (const std::exception& e) {
        return err(std::string("Dota GSI config synchronization failed: ") + e.what());
    } catch (...) {
        return err("Dota GSI config synchronization failed");
    }
}

Result<Json> install_gsi_config(const DotaSystem& system, const GsiTarget& target, GsiSyncLock& lock) {
    auto synced = sync_gsi_config(system, target, lock);
    if (!synced) return std::move(synced).take_error();
    // A user who asked for the installation has to learn that no folder was found, so the empty
    // result becomes an error here. run_gsi_config_sync lets the same result pass silently.
    if (!synced.value()) return err(std::string(kNoFolderMessage));
    return Json(*synced.value());
}

std::optional<Path> find_current_gsi_config(PathStyle style, const std::vector<Path>& folders, std::size_t n,
                                            std::string_view address, std::string_view token) {
    // Both bounds are needed: gsi_config_status asks for one folder while Dota runs, even if the
    // list is empty.
    for (std::size_t i = 0; i < n && i < folders.size(); ++i) {
        Path path = join_path(style, folders[i], kGsiConfigFileName);
        if (gsi_config_is_current(path, address, token)) return path;
    }
    return std::nullopt;
}

Result<Json> gsi_config_status(const DotaSystem& system, const GsiTarget& target) {
    auto identity = current_dota_process(system.processes);
    if (!identity) return std::move(identity).take_error();
    auto folders = dota_gsi_dirs(system, identity.value());
    const std::string address = gsi_address(target.endpoint);
    // While Dota runs only the folder the synchronisation writes counts.
    std::size_t examined = identity.value() ? 1 : folders.size();
    auto found = find_current_gsi_config(system.style, folders, examined, address, target.gsi_auth_token);

    bool restart_required = false;
    // Without a current file the question is not asked and the status reports no restart, even
    // while Dota runs.
    if (found) {
        auto required = dota_restart_required(system, target.data_dir, *found, identity.value());
        if (!required) return std::move(required).take_error();
        restart_required = required.value();
    }
    Json dirs = Json::array();
    for (const auto& folder : folders) dirs.push_back(lossy_text(folder));
    Json status = Json::object();
    status["installed"] = found.has_value();
    status["configPath"] = found ? Json(lossy_text(*found)) : Json(nullptr);
    status["candidateDirs"] = std::move(dirs);
    status["dotaRunning"] = identity.value().has_value();
    status["dotaRestartRequired"] = restart_required;
    return status;
}

void run_gsi_config_sync(const DotaSystem& system, const GsiTarget& target) {
    auto synced = sync_gsi_config(system, target);
    // The background thread has nobody to return an error to, so the failure ends up on stderr and
    // the application goes on.
    if (!synced) print_line(stderr, "Failed to synchronize Dota GSI config: " + synced.error() + "\n");
}

Result<void> start_gsi_config_sync(DotaSystem system, GsiTarget target) {
    try {
        // The thread can outlive this call, so it owns its system and target. It is detached in
        // the same statement, because destroying a thread object that is still joinable ends the
        // process.
        std::thread([system = std::move(system), target = std::move(target)] {
            // Linux keeps at most 15 bytes of a thread's name: the second name, with 12, fits,
            // while the first has 23.
            set_current_thread_name("quellix-gsi-config-sync", "qlx-gsi-sync");
            run_gsi_config_sync(system, target);
        }).detach();
    } catch (const std::system_error& e) {
        // Covers only a thread that could not be started. What fails later inside it is reported
        // by run_gsi_config_sync, so success here does not mean that the file was written.
        return err(platform::io_error_text(e.code().value()));
    }
    return ok();
}

}  // namespace quellix::dota
