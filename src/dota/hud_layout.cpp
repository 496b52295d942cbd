/*
 * Works out on which side the player's minimap sits and how large it is. The Steam id becomes an
 * account number, the number names a userdata folder in the Steam libraries, and the first
 * settings file found there is scanned for quoted names and values. A step that fails ends the
 * search with the default layout, left and standard with `detected` false, so a caller has to look
 * at that flag before relying on the side.
 */
#include "dota/hud_layout.h"

#include "dota/steam.h"
#include "dota/text_lines.h"
#include "support/text.h"
#include "support/utf8.h"

namespace quellix::dota {
namespace {

// Both ends share the upper 32 bits 0x01100001, so an id inside the range differs from another
// only in its lower 32 bits.
constexpr std::uint64_t kFirstIndividualSteamId = 0x0110000100000000ull;
constexpr std::uint64_t kLastIndividualSteamId = 0x01100001FFFFFFFFull;

constexpr std::string_view kConvarFiles[] = {"local/cfg/user_convars_0_slot0.vcfg", "remote/user_convars.vcfg",
                                             "remote/cfg/config.cfg"};

}  // namespace

Json to_json(const DotaHudLayout& layout) {
    Json json = Json::object();
    json["minimapSide"] = layout.minimap_side == MinimapSide::right ? "right" : "left";
    json["minimapSize"] = layout.minimap_size == MinimapSize::extra_large ? "extra_large" : "standard";
    json["detected"] = layout.detected;
    return json;
}

std::optional<std::uint32_t> steam_account_id(std::string_view steam_id) {
    std::string_view digits = trim_unicode_whitespace(steam_id);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap into a wrong id. With value
        // 1844674407370955161 a next digit 5 still fits, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < kFirstIndividualSteamId || value > kLastIndividualSteamId) return std::nullopt;
    // The range check has fixed the upper half, so the cut loses nothing: 76561197960265729 gives
    // account 1.
    return static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
}

std::optional<std::string> find_convar(std::string_view text, std::string_view name) {
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        if (found) return;
        auto pieces = split_at_quotes(line);
        // A line holding "dota_hud_flip" "1" splits into the text before the first quote, the
        // name, the gap, the value 1 and the rest. A name without a quoted value gives fewer than
        // four pieces and is passed over.
        if (pieces.size() >= 4 && pieces[1] == name) found = std::string(pieces[3]);
    });
    return found;
}

std::optional<bool> parse_convar_bool(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string text = ascii_lower(trim_unicode_whitespace(*value));
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    return std::nullopt;
}

DotaHudLayout read_dota_hud_layout(const DotaSystem& system, const std::optional<std::string>& steam_id) {
    if (!steam_id) return {};
    auto account = steam_account_id(*steam_id);
    if (!account) return {};

    std::optional<Path> file;
    for (const auto& library : steam_library_dirs(system)) {
        Path user = join_path(system.style, library, "userdata");
        user = join_path(system.style, user, std::to_string(*account));
        user = join_path(system.style, user, "570");
        // Library order counts before file order. The first file that exists settles the search,
        // even if it turns out unreadable or lacks the variables below.
        for (std::string_view relative : kConvarFiles) {
            Path candidate = join_path(system.style, user, relative);
            if (system.files.is_file(candidate)) {
                file = std::move(candidate);
                break;
            }
        }
        if (file) break;
    }
    if (!file) return {};
    auto bytes = system.files.read(*file);
    if (!bytes || !is_valid_utf8(*bytes)) return {};

    std::optional<MinimapSide> side;
    auto position = find_convar(*bytes, "dota_minimap_position_option");
    // The position option decides when it is exactly "1" or "0"; when it is missing or has another
    // value, the flip variable is asked.
    if (position && *position == "1") {
        side = MinimapSide::right;
    } else if (position && *position == "0") {
        side = MinimapSide::left;
    } else if (auto flip = parse_convar_bool(find_convar(*bytes, "dota_hud_flip"))) {
        side = *flip ? MinimapSide::right : MinimapSide::left;
    }
    // Without a side the size is not reported either, even if the file names one.
    if (!side) return {};
    bool extra_large = parse_convar_bool(find_convar(*bytes, "dota_hud_extra_large_minimap")).value_or(false);
    return {*side, extra_large ? MinimapSize::extra_large : MinimapSize::standard, true};
}

Json dota_hud_layout(const DotaSystem& system, const std::optional<std::string>& steam_id) {
    return to_json(read_dota_hud_layout(system, steam_id));
}

}  // namespace quellix::dota
