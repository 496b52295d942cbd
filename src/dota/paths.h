#pragma once

#include <optional>
#include <string>
#include <string_view>

// Paths of Steam and Dota 2 as texts, with the rules of the operating system they come from. Dota's own
// folders and Steam's library files name Windows paths; the same rules run on Linux with POSIX syntax,
// so the Windows rules are kept as plain functions and tested on any machine.
namespace quellix::dota {

// A path in the platform's own encoding: on Linux the raw bytes the system uses.
using Path = std::string;

enum class PathStyle {
    posix,    // only "/" separates
    windows,  // "\" and "/" separate; a drive prefix "C:" compares without regard to letter case
};

// `base` and `relative` with one separator between, unless `base` is empty or already ends in one;
// `relative` is kept as it is, forward slashes included.
Path join_path(PathStyle style, std::string_view base, std::string_view relative);

// The path without its last component; none for an empty path or one that is only a root or a drive.
// Separators at the end and "." components do not count: the parent of "/a/b/" is "/a".
std::optional<Path> parent_path(PathStyle style, std::string_view path);

// The last component when it is a name (not a root, "." or "..").
std::optional<std::string_view> file_name(PathStyle style, std::string_view path);

// Order and equality component by component: drive prefix, root, then each name by its exact bytes.
// Repeated and trailing separators and inner "." components are not components.
int compare_paths(PathStyle style, std::string_view a, std::string_view b);
inline bool paths_equal(PathStyle style, std::string_view a, std::string_view b) {
    return compare_paths(style, a, b) == 0;
}

std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace quellix::dota
