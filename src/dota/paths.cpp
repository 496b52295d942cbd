/*
 * Takes path texts apart and compares them by pure text rules, without asking the file system.
 * Parent, file name and comparison all work from the same component list, so they agree on which
 * separators and dots count, while joining only adds text. A ".." stays a component and is not
 * resolved, so "/a/b/.." and "/a" compare as different.
 */
#include "dota/paths.h"

#include <vector>

namespace quellix::dota {
namespace {

// Ordered as the kinds sort: a prefix before a root, a root before any name.
enum class Kind { prefix, root, current, parent, name };

// `text` is a view into the caller's path, so a component, and the name `file_name` returns, is
// valid only as long as that text.
struct Component {
    Kind kind;
    std::string_view text;
    std::size_t end;  // offset just past the component in the whole path
};

bool is_separator(PathStyle style, char c) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// With Windows rules "C:\a\.\b" gives the prefix, the root, "a" and "b", ending at 2, 3, 4 and 8.
// The dropped "." leaves no entry, but the offsets still refer to the original text.
std::vector<Component> components(PathStyle style, std::string_view path) {
    std::vector<Component> out;
    std::size_t i = 0;
    if (style == PathStyle::windows && path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        out.push_back({Kind::prefix, path.substr(0, 2), 2});
        i = 2;
    }
    if (i < path.size() && is_separator(style, path[i])) {
        out.push_back({Kind::root, path.substr(i, 1), i + 1});
        ++i;
    }
    // A prefix or root already makes a leading "." meaningless, so "./a" keeps it and "/./a" does
    // not.
    bool first = out.empty();
    while (i < path.size()) {
        std::size_t begin = i;
        while (i < path.size() && !is_separator(style, path[i])) ++i;
        std::string_view text = path.substr(begin, i - begin);
        if (text == ".") {
            // Only a leading "." of a relative path is a component.
            if (first) out.push_back({Kind::current, text, i});
        } else if (text == "..") {
            out.push_back({Kind::parent, text, i});
        } else if (!text.empty()) {
            // An empty piece arises when more separators follow the root, as in "//a".
            out.push_back({Kind::name, text, i});
        }
        first = false;
        while (i < path.size() && is_separator(style, path[i])) ++i;
    }
    return out;
}

int compare_component(const Component& a, const Component& b) {
    // Relies on the declaration order of `Kind`; reordering it changes how paths sort.
    if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
    if (a.kind == Kind::prefix) {
        char x = ascii_upper(a.text[0]), y = ascii_upper(b.text[0]);
        return x == y ? 0 : (x < y ? -1 : 1);
    }
    // Roots are equal whichever separator wrote them, and so are two "." or two ".." components.
    if (a.kind != Kind::name) return 0;
    int c = a.text.compare(b.text);
    return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

}  // namespace

Path join_path(PathStyle style, std::string_view base, std::string_view relative) {
    Path joined(base);
    // An empty base gets no separator, because one would turn the relative path into an absolute
    // one.
    if (!joined.empty() && !is_separator(style, joined.back())) joined += style == PathStyle::windows ? '\\' : '/';
    joined += relative;
    return joined;
}

std::optional<Path> parent_path(PathStyle style, std::string_view path) {
    auto parts = components(style, path);
    if (parts.empty()) return std::nullopt;
    Kind last = parts.back().kind;
    if (last == Kind::prefix || last == Kind::root) return std::nullopt;
    // A lone name has the empty path as its parent, and the empty path has none, so climbing ends.
    if (parts.size() == 1) return Path();
    // Cutting at the end of the component before keeps the root's separator: "/a" gives "/", not
    // an empty path.
    return Path(path.substr(0, parts[parts.size() - 2].end));
}

std::optional<std::string_view> file_name(PathStyle style, std::string_view path) {
    auto parts = components(style, path);
    if (parts.empty() || parts.back().kind != Kind::name) return std::nullopt;
    return parts.back().text;
}

int compare_paths(PathStyle style, std::string_view a, std::string_view b) {
    auto x = components(style, a), y = components(style, b);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = compare_component(x[i], y[i])) return c;
    }
    // When one path begins with all of the other, the shorter sorts first: "/a" before "/a/b".
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters survive.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

}  // namespace quellix::dota
