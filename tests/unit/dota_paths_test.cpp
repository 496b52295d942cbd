/*
 * Pins down the path functions on plain strings: joining, comparing, ordering, splitting off the
 * parent and file name, and replacing bytes that are not UTF-8. Each test runs a table of cases
 * through one or two functions, and the style given with each path case decides whether a
 * backslash separates names or belongs to one.
 */
#include <gtest/gtest.h>

#include "dota/paths.h"
#include "support/utf8.h"

namespace quellix::dota {
namespace {

constexpr auto W = PathStyle::windows;
constexpr auto P = PathStyle::posix;

TEST(DotaPaths, JoinAddsOneSeparatorOfTheStyleAndKeepsTheRelativePart) {
    // A separator is added only when the base is not empty and does not already end in one, so
    // C:\Steam/ takes none.
    struct Case {
        PathStyle style;
        const char* base;
        const char* relative;
        const char* joined;
    } cases[] = {
        {W, "C:\\Program Files (x86)", "Steam", "C:\\Program Files (x86)\\Steam"},
        {W, "C:\\", "Steam", "C:\\Steam"},
        {W, "C:\\Steam/", "steamapps/libraryfolders.vdf", "C:\\Steam/steamapps/libraryfolders.vdf"},
        {W, "E:\\Games\\Dota\\game", "dota/cfg/gamestate_integration",
         "E:\\Games\\Dota\\game\\dota/cfg/gamestate_integration"},
        {W, "", "Steam", "Steam"},
        {P, "/home/u", ".local/share/Steam", "/home/u/.local/share/Steam"},
        {P, "/srv/lib/", "steamapps", "/srv/lib/steamapps"},
        // A backslash is an ordinary character on Linux.
        {P, "/srv/lib\\", "steamapps", "/srv/lib\\/steamapps"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_path(c.style, c.base, c.relative), c.joined) << c.base;
}

TEST(DotaPaths, EqualityGoesByComponents) {
    struct Case {
        PathStyle style;
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {W, "C:\\Steam", "C:/Steam/", true},  {W, "c:\\Steam", "C:\\Steam", true},  // drive letters ignore case
        {W, "C:\\steam", "C:\\Steam", false},                                       // names do not
        {W, "C:\\a\\.\\b", "C:\\a\\b", true}, {W, "C:\\a\\..\\b", "C:\\b", false},  // no resolution of ".."
        {W, "C:\\Steam", "D:\\Steam", false}, {W, "C:Steam", "C:\\Steam", false},   // relative to the drive's folder
        {P, "/x/Steam/", "/x/Steam", true},   {P, "/x/./Steam", "/x/Steam", true}, {P, "/x//Steam", "/x/Steam", true},
        {P, "/x\\Steam", "/x/Steam", false},  {P, "x/Steam", "/x/Steam", false},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_equal(c.style, c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(DotaPaths, OrderGoesByComponents) {
    // Paths are ordered name by name rather than byte by byte. As bytes, the space before (x86),
    // 0x20, would sort before the backslash after Program Files, 0x5C, and turn the first case
    // round.
    struct Case {
        PathStyle style;
        const char* less;
        const char* greater;
    } cases[] = {
        {W, "C:\\Program Files\\Steam", "C:\\Program Files (x86)\\Steam"},  // a shorter name comes first
        {W, "C:\\Program Files (x86)\\Steam", "C:\\Steam"},
        {W, "c:\\Steam", "D:\\Steam"},
        {W, "D:\\GAMES\\Steam", "D:\\Games\\Steam"},
        {W, "C:\\Steam", "C:\\Steam\\x"},
        {P, "", "/"},
        {P, "/z", "a"},       // absolute before relative
        {P, "/a/b", "/a-b"},  // "a" before "a-b", although "/" sorts after "-" as a byte
    };
    for (const auto& c : cases) {
        // Both directions are checked, which also catches a comparison that gives the same sign
        // whichever way round.
        EXPECT_LT(compare_paths(c.style, c.less, c.greater), 0) << c.less << " < " << c.greater;
        EXPECT_GT(compare_paths(c.style, c.greater, c.less), 0) << c.greater << " > " << c.less;
    }
}

TEST(DotaPaths, ParentAndFileName) {
    // No parent and an empty parent are different answers: the path "a" has an empty parent, while
    // the empty path has none. A trailing ".." is not a name, yet what stands before it is still
    // the parent, so /a/.. gives /a and no name.
    struct Case {
        PathStyle style;
        const char* path;
        std::optional<std::string> parent;
        std::optional<std::string> name;
    } cases[] = {
        {W, "E:\\Games\\Dota\\game\\bin\\win64\\DOTA2.EXE", "E:\\Games\\Dota\\game\\bin\\win64", "DOTA2.EXE"},
        {W, "C:\\a", "C:\\", "a"},
        {W, "C:\\", std::nullopt, std::nullopt},
        {W, "C:\\x/cfg/gamestate_integration/", "C:\\x/cfg", "gamestate_integration"},
        {P, "/a/b/", "/a", "b"},
        {P, "/a", "/", "a"},
        {P, "/", std::nullopt, std::nullopt},
        {P, "", std::nullopt, std::nullopt},
        {P, "a", "", "a"},
        {P, "/a/..", "/a", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parent_path(c.style, c.path), c.parent) << c.path;
        auto name = file_name(c.style, c.path);
        EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.path;
    }
}

TEST(DotaPaths, LossyTextReplacesEachIllFormedSequenceOnce) {
    // EF BF BD is U+FFFD, the replacement character. A unit ends before the first byte that cannot
    // continue it: F0 9F 98 is a good start and becomes one mark, while 90 may not follow F4, so
    // F4 90 80 80 becomes four.
    struct Case {
        std::string bytes;
        std::string text;
        bool valid;
    } cases[] = {
        {"Дота 2 \xF0\x9F\x98\x80", "Дота 2 \xF0\x9F\x98\x80", true},
        {"a\xF0\x9F\x98", "a\xEF\xBF\xBD", false},                        // a cut-off sequence is one unit
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // two bytes that never start one
        {"a\xE0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBDz", false},              // overlong lead, then a stray byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // a surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_text(c.bytes), c.text);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

}  // namespace
}  // namespace quellix::dota
