#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dota/system.h"
#include "support/json.h"

// Where the player's minimap sits, read from Dota 2's console-variable files in Steam's userdata.
namespace quellix::dota {

enum class MinimapSide { left, right };
enum class MinimapSize { standard, extra_large };

struct DotaHudLayout {
    MinimapSide minimap_side = MinimapSide::left;
    MinimapSize minimap_size = MinimapSize::standard;
    bool detected = false;

    bool operator==(const DotaHudLayout&) const = default;
};

// {minimapSide, minimapSize, detected}.
Json to_json(const DotaHudLayout& layout);

// The account id of a 64-bit Steam id in decimal (white space around and one leading "+" allowed), when
// it lies in the individual-account range.
std::optional<std::uint32_t> steam_account_id(std::string_view steam_id);

// The fourth piece, split at double quotes, of the first line whose second piece is `name` exactly.
std::optional<std::string> find_convar(std::string_view text, std::string_view name);

// "true"/"1" and "false"/"0" (trimmed, ASCII case ignored); anything else decides nothing.
std::optional<bool> parse_convar_bool(std::optional<std::string_view> value);

// The layout from the first console-variable file of the player found in the Steam libraries. Never
// fails: anything that goes wrong gives the undetected layout.
DotaHudLayout read_dota_hud_layout(const DotaSystem& system, const std::optional<std::string>& steam_id);

// Body of `dota_hud_layout` (both command tables): `steamId` is the optional page argument.
Json dota_hud_layout(const DotaSystem& system, const std::optional<std::string>& steam_id);

}  // namespace quellix::dota
