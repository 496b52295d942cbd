/*
 * Decides whether the running Dota has to restart before it sees the current configuration file,
 * and keeps that answer in a small JSON file between calls. dota_restart_required drives the rest:
 * it hashes the configuration, parses the stored marker, then compares process, digest and path.
 * Without a marker for this very process, the file's last write is weighed against the process's
 * start. The marker file is the only state kept, and its text form and its parser must agree on
 * key names and order.
 */
#include "dota/restart_marker.h"

#include <algorithm>
#include <array>
#include <vector>

#include "dota/gsi_config.h"
#include "platform/files.h"
#include "support/digest.h"
#include "support/utf8.h"

namespace quellix::dota {
namespace {

// Seconds from the start of 1601 to the start of 1970. Adding it moves a Unix time onto the 1601
// scale used for process creation times.
constexpr std::int64_t kEpochDifferenceSeconds = 11'644'473'600;
// Two paths and a few numbers, escaped at worst.
constexpr platform::SmallFile kRestartMarkerFile{64 * 1024};

// The order is a contract: marker_from_values picks values by index, numbers at 0 to 2 and strings
// at 3 to 5, and the array form of a marker has no names to go by. restart_marker_text spells the
// same names itself, so a renamed key must change in both places.
constexpr std::array<std::string_view, 6> kKeys = {"version",        "pid",        "processCreationTime100ns",
                                                   "executablePath", "configPath", "configSha256"};

// Gives none for a negative number, a fraction, a non-number or a value above `max`. With `max`
// 0xFF, 255 is accepted, while 256, -1 and 1.0 are not.
std::optional<std::uint64_t> unsigned_value(const Json& value, std::uint64_t max) {
    std::uint64_t number;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        number = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    if (number > max) return std::nullopt;
    return number;
}

// The six values in key order, from either form.
Result<DotaRestartMarker> marker_from_values(const std::array<const Json*, 6>& values) {
    auto wrong_type = [](std::string_view key, std::string_view expected) {
        return err("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
    };
    DotaRestartMarker marker;
    // The limits match the field widths, so the casts further down cannot lose bits: unchecked, a
    // version of 257 would turn into 1 and pass as supported. Whether the version is a known one
    // is left to dota_restart_required.
    auto version = unsigned_value(*values[0], 0xFF);
    if (!version) return wrong_type(kKeys[0], "an unsigned 8-bit integer");
    auto pid = unsigned_value(*values[1], 0xFFFFFFFFu);
    if (!pid) return wrong_type(kKeys[1], "an unsigned 32-bit integer");
    auto created = unsigned_value(*values[2], UINT64_MAX);
    if (!created) return wrong_type(kKeys[2], "an unsigned 64-bit integer");
    marker.version = static_cast<std::uint8_t>(*version);
    marker.pid = static_cast<std::uint32_t>(*pid);
    marker.process_creation_time_100ns = *created;
    // Same order as keys 3 to 5, so one index picks the value, its key for the error and the field
    // it fills.
    std::string* texts[] = {&marker.executable_path, &marker.config_path, &marker.config_sha256};
    for (int i = 0; i < 3; ++i) {
        if (!values[3 + i]->is_string()) return wrong_type(kKeys[3 + i], "a string");
        *texts[i] = values[3 + i]->get<std::string>();
    }
    return marker;
}

}  // namespace

Path restart_marker_path(const std::filesystem::path& data_dir) {
    return (data_dir / std::string(kRestartMarkerFileName)).string();
}

std::string restart_marker_text(const DotaRestartMarker& marker) {
    Json json = Json::object();
    json["version"] = marker.version;
    json["pid"] = marker.pid;
    json["processCreationTime100ns"] = marker.process_creation_time_100ns;
    json["executablePath"] = marker.executable_path;
    json["configPath"] = marker.config_path;
    json["configSha256"] = marker.config_sha256;
    return json_dump(json);
}

Result<DotaRestartMarker> parse_restart_marker(std::string_view text) {
    // The reader would skip a byte order mark, which is not JSON.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return err("expected a JSON value at the start, found a byte order mark");
    // The reader keeps the last of repeated keys; a repeated field must be refused instead.
    std::vector<std::string> seen;
    std::optional<std::string> duplicate;
    // Keys of the outermost object arrive at depth 1, deeper ones at 2 or more, so
    // {"pid":1,"x":{"pid":2}} holds no duplicate. Unknown keys may repeat, since they are never
    // recorded.
    Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            bool known = std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
            if (known && std::find(seen.begin(), seen.end(), key) != seen.end()) {
                if (!duplicate) duplicate = key;
            } else if (known) {
                seen.push_back(key);
            }
        }
        // True keeps the parsed element; false would make the reader discard it.
        return true;
    };
    Json value;
    try {
        value = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::parse_error& e) {
        // The library's messages begin with a bracketed identifier; the text after the first "] "
        // is the readable part. A message without that mark is passed on whole.
        std::string what = e.what();
        auto cut = what.find("] ");
        return err(cut == std::string::npos ? what : what.substr(cut + 2));
    }
    std::array<const Json*, 6> values{};
    if (value.is_object()) {
        // Reported only once the whole text has parsed, so a syntax error takes precedence over a
        // repeated key.
        if (duplicate) return err("duplicate field `" + *duplicate + "`");
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto it = value.find(std::string(kKeys[i]));
            if (it == value.end()) return err("missing field `" + std::string(kKeys[i]) + "`");
            // A pointer into `value`, which must stay alive and unchanged until marker_from_values
            // has copied the contents out.
            values[i] = &*it;
        }
    } else if (value.is_array()) {
        // Checked before indexing, so each of the six positions exists and a seventh value is
        // refused rather than ignored.
        if (value.size() != kKeys.size()) {
            return err("invalid length " + std::to_string(value.size()) + ", expected an array of 6 values");
        }
        for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &value[i];
    } else {
        return err("invalid type: expected an object or an array of 6 values");
    }
    return marker_from_values(values);
}

DotaRestartMarker build_restart_marker(const DotaProcessIdentity& identity, const Path& config_path,
                                       std::string config_sha256) {
    DotaRestartMarker marker;
    // The one version dota_restart_required accepts; raising it here alone would make the next
    // check reject the marker just written.
    marker.version = 1;
    marker.pid = identity.pid;
    marker.process_creation_time_100ns = identity.creation_time_100ns;
    marker.executable_path = lossy_text(identity.executable_path);
    marker.config_path = lossy_text(config_path);
    marker.config_sha256 = std::move(config_sha256);
    return marker;
}

Result<void> write_restart_marker(PathStyle style, const std::filesystem::path& data_dir,
                                  const DotaRestartMarker& marker) {
    return write_file_atomically(style, restart_marker_path(data_dir), restart_marker_text(marker));
}

Result<void> remove_restart_marker(const std::filesystem::path& data_dir) {
    auto removed = platform::remove_file(restart_marker_path(data_dir));
    if (!removed) return err("failed to remove Dota restart marker: " + removed.error());
    return ok();
}

Result<std::uint64_t> file_modified_time(const Path& path) {
    auto status = platform::file_status(path);
    if (!status) return std::move(status).take_error();
    // The division drops what is below 100 ns. For 0 seconds and 250 nanoseconds the result is
    // 116,444,736,000,000,000 + 2.
    std::int64_t units =
        (status->modified_seconds + kEpochDifferenceSeconds) * 10'000'000 + status->modified_nanoseconds / 100;
    return static_cast<std::uint64_t>(units);
}

// Both sides go through lossy_text because the marker stores its paths in that form, while the
// caller's path may still be raw.
bool paths_equal_ignore_case(std::string_view a, std::string_view b) {
    return equals_ignore_ascii_case(lossy_text(a), lossy_text(b));
}

Result<bool> dota_restart_required(const DotaSystem& system, const std::filesystem::path& data_dir,
                                   const Path& config_path, const std::optional<DotaProcessIdentity>& identity) {
    // With no process there is nothing to restart. The marker goes without being read, so even one
    // that would not parse is cleared here, and the configuration file need not exist.
    if (!identity) {
        if (auto removed = remove_restart_marker(data_dir); !removed) return std::move(removed).take_error();
        return false;
    }
    auto bytes = platform::read_small_file(config_path, kGsiConfigFile);
    if (!bytes) return std::move(bytes).take_error();
    std::string digest = sha256_hex(bytes.value());

    // A missing marker is no error and leaves `marker` empty. One that is unreadable, malformed or
    // of another version ends the call with an error and stays on disk.
    auto stored = platform::read_small_file_if_exists(restart_marker_path(data_dir), kRestartMarkerFile);
    if (!stored) return err("failed to read Dota restart marker: " + stored.error());
    std::optional<DotaRestartMarker> marker;
    if (stored.value()) {
        const std::string& text = *stored.value();
        if (!is_valid_utf8(text)) return err("failed to read Dota restart marker: stream did not contain valid UTF-8");
        auto parsed = parse_restart_marker(text);
        if (!parsed) return err("invalid Dota restart marker: " + parsed.error());
        if (parsed->version != 1)
            return err("unsupported Dota restart marker version " + std::to_string(parsed->version));
        marker = std::move(parsed).value();
    }

    // Answers true only once the marker is on disk; a failed write becomes the error of the whole
    // call.
    auto rewrite = [&]() -> Result<bool> {
        auto written =
            write_restart_marker(system.style, data_dir, build_restart_marker(*identity, config_path, digest));
        if (!written) return std::move(written).take_error();
        return true;
    };

    // A process id can be reused after its process ends, so the creation time and the executable
    // must match as well.
    bool same_process = marker && marker->pid == identity->pid &&
                        marker->process_creation_time_100ns == identity->creation_time_100ns &&
                        paths_equal_ignore_case(marker->executable_path, identity->executable_path);
    // A marker for this process means a restart is already due, so the file time is not consulted.
    // A changed digest or path only refreshes the record; the answer stays true until the process
    // is gone.
    if (same_process) {
        if (marker->config_sha256 == digest && paths_equal_ignore_case(marker->config_path, config_path)) return true;
        return rewrite();
    }

    auto modified = file_modified_time(config_path);
    if (!modified) return std::move(modified).take_error();
    // Equal times count as written after the start: for a process created at 1000, a file time of
    // 999 gives false and 1000 gives true.
    if (modified.value() < identity->creation_time_100ns) {
        // In place before this Dota started: loaded already. A marker of an earlier process is stale.
        if (marker) {
            if (auto removed = remove_restart_marker(data_dir); !removed) return std::move(removed).take_error();
        }
        return false;
    }
    return rewrite();
}

}  // namespace quellix::dota
