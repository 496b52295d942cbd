/*
 * Produces the text of the GSI file, recognises a file that already says the same, and helps to
 * put it on disk. The writer and the checker share kTimings and kData, so a setting added there
 * goes into new files and also makes existing files without it count as outdated. Reading is a
 * search line by line, not a parse of the nested blocks. The writer does not escape values, so
 * callers check them with gsi_config_value_is_writable first.
 */
#include "dota/gsi_config.h"

#include <cstdint>
#include <utility>

#include "dota/text_lines.h"
#include "platform/files.h"
#include "support/text.h"
#include "support/utf8.h"

namespace quellix::dota {
namespace {

// The checker looks keys up in the whole file whatever block they stand in, so a key must not
// occur twice across this table, kData, "uri" and "token": only the first line would be seen.
constexpr std::pair<std::string_view, std::string_view> kTimings[] = {
    {"timeout", "5.0"}, {"buffer", "0.1"}, {"throttle", "0.1"}, {"heartbeat", "30.0"}};

constexpr std::pair<std::string_view, std::string_view> kData[] = {
    {"provider", "1"}, {"map", "1"},       {"player", "1"},       {"hero", "1"},     {"abilities", "1"},
    {"items", "1"},    {"buildings", "1"}, {"events", "1"},       {"draft", "1"},    {"minimap", "1"},
    {"roshan", "1"},   {"couriers", "1"},  {"neutralitems", "1"}, {"wearables", "0"}};

void append_pair(std::string& text, std::string_view indent, std::string_view key, std::string_view value) {
    text.append(indent).append("\"").append(key).append("\" \"").append(value).append("\"\n");
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string gsi_address(std::string_view endpoint) { return std::string(endpoint) + "/gsi"; }

std::string gsi_config_text(std::string_view address, std::string_view token) {
    // A token of nothing but white space trims to empty and gets no auth block, the same as no
    // token.
    std::string_view trimmed = trim_unicode_whitespace(token);
    std::string text = "\"morvash\"\n{\n";
    append_pair(text, "  ", "uri", address);
    for (auto [key, value] : kTimings) append_pair(text, "  ", key, value);
    if (!trimmed.empty()) {
        text += "  \"auth\"\n  {\n";
        append_pair(text, "    ", "token", trimmed);
        text += "  }\n\n";
    }
    text += "  \"data\"\n  {\n";
    for (auto [key, value] : kData) append_pair(text, "    ", key, value);
    text += "  }\n}\n";
    return text;
}

bool gsi_config_value_is_writable(std::string_view value) {
    // The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would
    // stop before it and hold three characters.
    return value.find_first_of(std::string_view("\"\r\n\0", 4)) == std::string_view::npos;
}

std::optional<std::string> find_quoted_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        // The callback cannot end the walk, so later lines are skipped here once a value is found.
        // The first match therefore wins, even when its value is empty.
        if (found) return;
        auto pieces = split_at_quotes(line);
        // The odd pieces are the quoted ones: 1 holds the key and 3 the value. A block's opening
        // line such as "data" has one quoted string, gives too few pieces and is passed over.
        if (pieces.size() < 4 || !equals_ignore_ascii_case(pieces[1], key)) return;
        found = std::string(trim_unicode_whitespace(pieces[3]));
    });
    return found;
}

bool gsi_config_is_current(const Path& path, std::string_view address, std::string_view token) {
    auto bytes = platform::read_small_file(path, kGsiConfigFile);
    if (!bytes || !is_valid_utf8(bytes.value())) return false;
    const std::string& text = bytes.value();
    // Compared with what gsi_config_text writes, so a token with white space around it reads as current.
    std::string_view expected_token = trim_unicode_whitespace(token);
    auto found_token = find_quoted_value(text, "token");
    // With no token expected, a missing token line and an empty one both pass, while a leftover
    // token makes the file outdated.
    if (expected_token.empty()) {
        if (found_token && !found_token->empty()) return false;
    } else if (!found_token || *found_token != expected_token) {
        return false;
    }
    auto uri = find_quoted_value(text, "uri");
    if (!uri || *uri != address) return false;
    // Values are compared as text, so a timeout of "5" is not "5.0" and leads to a rewrite.
    // Additional settings in the file are not looked at.
    for (auto [key, value] : kTimings) {
        auto found = find_quoted_value(text, key);
        if (!found || *found != value) return false;
    }
    for (auto [key, value] : kData) {
        auto found = find_quoted_value(text, key);
        if (!found || *found != value) return false;
    }
    return true;
}

bool is_loopback_gsi_uri(std::string_view text) {
    std::string_view trimmed = trim_unicode_whitespace(text);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // `rest` and `port` are views into this string, so it has to stay a named variable until the
    // function returns.
    std::string uri = ascii_lower(trimmed);
    std::string_view rest(uri);
    if (!starts_with(rest, "http://")) return false;
    rest.remove_prefix(7);
    auto slash = rest.find('/');
    // What follows the first slash must be exactly "gsi", so a longer path or a query is refused.
    // Slashes at the end were already dropped above.
    if (slash == std::string_view::npos || rest.substr(slash + 1) != "gsi") return false;
    std::string_view host_port = rest.substr(0, slash);
    std::optional<std::string_view> port;
    // Each host includes its colon, so an address without a port matches none of them, and neither
    // does a longer host name that merely starts with "localhost".
    for (std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
        if (starts_with(host_port, host)) port = host_port.substr(host.size());
    }
    if (!port) return false;
    if (!port->empty() && port->front() == '+') port->remove_prefix(1);
    if (port->empty()) return false;
    std::uint32_t value = 0;
    for (char c : *port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the number from overflowing however long the text is:
        // "65536" stops at its fifth digit. Leading zeros pass, so "0080" is 80, while "0" fails
        // the final test.
        if (value > 65535) return false;
    }
    return value >= 1;
}

Result<void> write_file_atomically(PathStyle style, const Path& target, std::string_view bytes) {
    auto parent = parent_path(style, target);
    if (!parent) return err("GSI config path has no parent directory");
    // An empty parent leaves no folder to create, unlike a missing one, which is an error.
    if (!parent->empty()) {
        if (auto created = platform::create_directories(*parent); !created) return created;
    }
    return platform::replace_file_atomically(target, bytes);
}

Path legacy_backup_path(const DotaSystem& system, const Path& legacy) {
    auto name = file_name(system.style, legacy);
    std::string base = lossy_text(name ? *name : std::string_view()) + std::string(kLegacyBackupSuffix);
    auto parent = parent_path(system.style, legacy);
    auto sibling = [&](const std::string& file) { return parent ? join_path(system.style, *parent, file) : file; };
    Path candidate = sibling(base);
    // Tries the plain suffix, then ".1", ".2" and so on. The name is free only at the moment of
    // the test, so the caller must move the file without replacing.
    for (unsigned long n = 1; system.files.exists(candidate); ++n) candidate = sibling(base + "." + std::to_string(n));
    return candidate;
}

}  // namespace quellix::dota
