/*
 * Checks how a Steam id turns into an account number, how a console variable is found in a config
 * text and read as a bool, and how these steps combine into one player's HUD layout. The full
 * reads use a DotaSystem over fake Windows files, so the account number in a fake path has to
 * match the id passed in. The last test changes its files between reads, and each step there
 * builds on the files left by the one before.
 */
#include <gtest/gtest.h>

#include "../dota_test_support.h"
#include "dota/hud_layout.h"
#include "dota/steam.h"

namespace quellix::dota {
namespace {

using test::FakeProcessSource;
using test::FakeWindowsFiles;

// What a read gives when no side can be decided.
const DotaHudLayout kUndetected{};

TEST(DotaHudLayout, SteamIds) {
    // An account is the id minus 76561197960265728 and has to fit 32 bits: 76561198000000000 gives
    // 39734272, and 76561202255233024 is one too many. White space around the digits is dropped,
    // even the three-byte U+2003, and a single plus sign is allowed. The last two ids do not fit
    // 64 bits, so they must fail rather than wrap.
    struct Case {
        std::string steam_id;
        std::optional<std::uint32_t> account;
    } cases[] = {
        {"76561197960265728", 0u},
        {"76561197960265729", 1u},
        {" +76561197960265729 ", 1u},
        {"\xE2\x80\x83"
         "76561198000000000\t",
         39734272u},
        {"76561202255233023", 4294967295u},
        {"76561197960265727", std::nullopt},
        {"76561202255233024", std::nullopt},
        {"-76561197960265729", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"7656119796026572a", std::nullopt},
        {"++76561197960265729", std::nullopt},
        {"7656119796026 5729", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"95000000000000000000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(steam_account_id(c.steam_id), c.account) << c.steam_id;
}

TEST(DotaHudLayout, ConsoleVariables) {
    EXPECT_EQ(find_convar("\t\"dota_hud_flip\"\t\t\"1\"\n", "dota_hud_flip"), "1");
    EXPECT_EQ(find_convar("\"dota_hud_flip\"\n\"dota_hud_flip\" \" 1 \"\r\n", "dota_hud_flip"), " 1 ")
        << "a line with too few pieces is passed over; the value is not trimmed";
    // The name is matched by exact case and, as the next check shows, only when it stands in
    // quotes.
    EXPECT_EQ(find_convar("\"DOTA_HUD_FLIP\" \"1\"\n", "dota_hud_flip"), std::nullopt);
    EXPECT_EQ(find_convar("dota_hud_flip \"1\"\n", "dota_hud_flip"), std::nullopt);

    struct Case {
        std::optional<std::string_view> value;
        std::optional<bool> parsed;
    } cases[] = {
        {"true", true},   {" TRUE ", true},   {"1", true},         {"false", false},      {"0", false},
        {"False", false}, {"", std::nullopt}, {"2", std::nullopt}, {"yes", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_convar_bool(c.value), c.parsed) << c.value.value_or("(none)");
}

// The 1 after userdata is the account of the default id in layout_with. The separators are mixed
// because joining adds a backslash but leaves the slashes inside the relative part.
const char* kUserFile = "C:\\Program Files (x86)\\Steam\\userdata\\1\\570\\local/cfg/user_convars_0_slot0.vcfg";

// The closing brace follows body directly, so each line passed in has to end with a newline.
std::string convars(const std::string& body) { return "\"config\"\n{\n\t\"convars\"\n\t{\n" + body + "\t}\n}\n"; }

// Does a whole read over fresh fakes; nullopt as content means the file does not exist.
DotaHudLayout layout_with(const std::optional<std::string>& content, const char* steam_id = "76561197960265729") {
    MapEnv env;
    env.set("ProgramFiles(x86)", "C:\\Program Files (x86)");
    FakeWindowsFiles files;
    if (content) files.file(kUserFile, *content);
    FakeProcessSource processes;
    DotaSystem system{env, PathStyle::windows, files, processes, {}};
    return read_dota_hud_layout(system, std::string(steam_id));
}

TEST(DotaHudLayout, SideAndSizeFromTheFile) {
    auto right = MinimapSide::right, left = MinimapSide::left;
    auto standard = MinimapSize::standard, xl = MinimapSize::extra_large;
    struct Case {
        const char* name;
        std::string body;
        DotaHudLayout layout;
    } cases[] = {
        {"the player's file",
         "\t\t\"dota_minimap_position_option\"\t\t\"2\"\n\t\t\"dota_hud_flip\"\t\t\"TRUE\"\n"
         "\t\t\"dota_hud_extra_large_minimap\"\t\t\"1\"\n",
         {right, xl, true}},
        {"position 1 wins over flip false",
         "\t\t\"dota_minimap_position_option\"\t\t\"1\"\n\t\t\"dota_hud_flip\"\t\t\"false\"\n",
         {right, standard, true}},
        {"position 0",
         "\t\t\"dota_minimap_position_option\"\t\t\"0\"\n\t\t\"dota_hud_flip\"\t\t\"1\"\n",
         {left, standard, true}},
        {"position with a space is not one byte: flip decides",
         "\t\t\"dota_minimap_position_option\"\t\t\"1 \"\n\t\t\"dota_hud_flip\"\t\t\"0\"\n",
         {left, standard, true}},
        {"position 2 and no flip", "\t\t\"dota_minimap_position_option\"\t\t\"2\"\n", kUndetected},
        {"flip 0 and extra large 1",
         "\t\t\"dota_hud_flip\"\t\t\"0\"\n\t\t\"dota_hud_extra_large_minimap\"\t\t\"1\"\n",
         {left, xl, true}},
        {"only extra large: undetected, the size is dropped", "\t\t\"dota_hud_extra_large_minimap\"\t\t\"true\"\n",
         kUndetected},
        {"extra large undetermined",
         "\t\t\"dota_hud_flip\"\t\t\"1\"\n\t\t\"dota_hud_extra_large_minimap\"\t\t\"on\"\n",
         {right, standard, true}},
    };
    // Position 1 means right and 0 left; another value or none hands the choice to the flip
    // variable, so position 2 with flip TRUE gives right. The size counts only once a side is
    // known.
    for (const auto& c : cases) EXPECT_EQ(layout_with(convars(c.body)), c.layout) << c.name;

    // The file is there, but an id below the first account leaves no folder to look in.
    EXPECT_EQ(layout_with(convars("\t\t\"dota_hud_flip\"\t\t\"1\"\n"), "76561197960265727"), kUndetected);
    EXPECT_EQ(layout_with("\"dota_hud_flip\" \"1\xFF\"\n"), kUndetected) << "not UTF-8";
    EXPECT_EQ(layout_with(std::nullopt), kUndetected);
    EXPECT_EQ(to_json(layout_with(convars("\t\t\"dota_hud_flip\"\t\t\"1\"\n"))).dump(),
              R"({"minimapSide":"right","minimapSize":"standard","detected":true})");
}

TEST(DotaHudLayout, TheFirstFileFoundEndsTheSearch) {
    MapEnv env;
    env.set("ProgramFiles(x86)", "C:\\Program Files (x86)");
    FakeWindowsFiles files;
    // The text holds the path with doubled backslashes, which have to be unescaped to D:\Lib for
    // the second library to be found.
    files.file("C:\\Program Files (x86)\\Steam\\steamapps/libraryfolders.vdf", "\"path\" \"D:\\\\Lib\"\n");
    const std::string decisive = convars("\t\t\"dota_hud_flip\"\t\t\"1\"\n");
    files.file("D:\\Lib\\userdata\\1\\570\\local/cfg/user_convars_0_slot0.vcfg", decisive);
    FakeProcessSource processes;
    DotaSystem system{env, PathStyle::windows, files, processes, {}};
    auto id = std::optional<std::string>("76561197960265729");

    EXPECT_EQ(read_dota_hud_layout(system, id), (DotaHudLayout{MinimapSide::right, MinimapSize::standard, true}))
        << "the later library is reached when the first has no file";

    files.folder("C:\\Program Files (x86)\\Steam\\userdata\\1\\570\\local/cfg/user_convars_0_slot0.vcfg");
    EXPECT_EQ(read_dota_hud_layout(system, id).detected, true) << "a folder is passed over like a missing file";

    // The remote file of the first library is tried before anything in D:\Lib, so the flip value
    // waiting there is not reached.
    files.file("C:\\Program Files (x86)\\Steam\\userdata\\1\\570\\remote/cfg/config.cfg", "// nothing here\n");
    EXPECT_EQ(read_dota_hud_layout(system, id), kUndetected) << "an undecisive first file still ends the search";

    EXPECT_EQ(read_dota_hud_layout(system, std::nullopt), kUndetected);
    EXPECT_EQ(dota_hud_layout(system, std::nullopt).dump(),
              R"({"minimapSide":"left","minimapSize":"standard","detected":false})");
}

}  // namespace
}  // namespace quellix::dota
