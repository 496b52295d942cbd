/*
 * Checks how Steam's folders, its libraries and Dota's gamestate_integration folders are found,
 * from reading libraryfolders.vdf up to the JSON list that a command answers with. Windows is
 * played through MapEnv, FakeWindowsFiles and FakeProcessSource, which hold just the variables,
 * folders and processes a test puts in, while the Linux tests use real files in a temporary
 * folder. The stages build on each other: roots come from the environment and the drives,
 * libraries from the files under those roots, and candidates from the libraries together with the
 * running Dota and DOTA_GSI_CONFIG_DIR.
 */
#include <gtest/gtest.h>

#include "../dota_test_support.h"
#include "../file_shapes.h"
#include "dota/steam.h"

namespace quellix::dota {
namespace {

using test::FakeProcessSource;
using test::FakeWindowsFiles;
using test::TempDir;
using Paths = std::vector<Path>;

// The last member is the source of extra Steam roots. On Windows it looks at the drives that exist
// in the given files and has no use for the environment.
DotaSystem windows_system(const Env& env, const FileView& files, const DotaProcessSource& processes) {
    return DotaSystem{env, PathStyle::windows, files, processes,
                      [](const Env&, const FileView& f) { return windows_drive_steam_roots(f); }};
}

// Reads the real file system, so the tests that use it must point HOME or DOTA_GSI_CONFIG_DIR into
// a temporary folder. Here the extra roots come from both the environment and the files.
DotaSystem linux_system(const Env& env, const DotaProcessSource& processes) {
    return DotaSystem{env, PathStyle::posix, real_files(), processes,
                      [](const Env& e, const FileView& f) { return linux_home_steam_roots(e, f); }};
}

// Steam's files are read through links, as Steam's folders often are, but never from a FIFO or a device.
TEST(DotaFiles, ReadsSmallRegularFilesThroughLinksAndNothingElse) {
    TempDir t;
    test::write_file(t / "libraryfolders.vdf", "\"path\" \"/games\"");
    std::filesystem::create_symlink(t / "libraryfolders.vdf", t / "linked.vdf");
    EXPECT_EQ(real_files().read(t / "linked.vdf"), "\"path\" \"/games\"");
    // Numbers the shapes so that each one is made at a path of its own and does not meet the one
    // before it.
    int n = 0;
    for (const auto& shape : test_support::hostile_file_shapes()) {
        std::string path = t / ("shape-" + std::to_string(++n));
        shape.make(path);
        // A refused file is std::nullopt and not an error with a text, so callers go on as if
        // nothing were there.
        EXPECT_EQ(real_files().read(path), std::nullopt) << shape.what;
    }
}

// A line is trimmed and cut at its quotes: "path" "x" gives an empty piece, path, a space, x and
// an empty piece. The second piece must be exactly path and the fourth is the value, which is why
// an unterminated value still counts and why "path" x, with three pieces, does not. In values two
// backslashes become one from left to right, so three become two and four become two.
TEST(DotaLibraryFolders, ReadsOnlyThePathLines) {
    struct Case {
        const char* name;
        std::string text;
        Paths paths;
    } cases[] = {
        {"steam's own layout with CRLF",
         "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\r\n"
         "\t\t\"label\"\t\t\"\"\r\n\t\t\"apps\"\r\n\t\t{\r\n\t\t\t\"570\"\t\t\"33000000000\"\r\n\t\t}\r\n\t}\r\n"
         "\t\"1\"\r\n\t{\r\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\r\n\t}\r\n}\r\n",
         {"C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary"}},
        {"doubled backslashes halve left to right", "\"path\" \"a\\\\\\b\\\\\\\\c\"", {"a\\\\b\\\\c"}},
        {"a key with a capital P", "\t\t\"Path\"\t\t\"x\"\n", {}},
        {"the key alone", "\"path\"\n", {}},
        {"too few quotes", "\"path\" x\n", {}},
        {"an unterminated value still is the fourth piece", "\"path\" \"x\n", {"x"}},
        {"only the piece position counts", "\"path\"x\"v\"\n", {"v"}},
        {"a longer key", "\"pathx\" \"v\"\n", {}},
        {"an empty value", "\"path\" \"\"\n", {""}},
        {"unicode white space around the line", "\xC2\xA0 \"path\" \"/srv/steam\" \xE2\x80\x83\n", {"/srv/steam"}},
        {"a last line without a line feed", "\"path\" \"/a\"\n\"path\" \"/b\"", {"/a", "/b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_library_folders(c.text), c.paths) << c.name;
}

TEST(DotaSteamLibraries, WindowsRootsDrivesAndLibrariesInPathOrderOnce) {
    // Both variables give a Steam root of their own. Neither root has to exist as a folder to be
    // listed.
    MapEnv env({{"ProgramFiles(x86)", "C:\\Program Files (x86)"}, {"ProgramFiles", "C:\\Program Files"}});
    FakeWindowsFiles files;
    files.folder("C:\\").folder("D:\\");  // E: to Z: do not exist
    // Library 2 names Steam's own folder again with forward slashes and a trailing one, and
    // library 1 is also a guess made from drive D:. Both must appear once in the result.
    files.file("C:\\Program Files (x86)\\Steam\\steamapps/libraryfolders.vdf",
               "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n"
               "\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\r\n\t}\r\n"
               "\t\"1\"\r\n\t{\r\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\r\n\t}\r\n"
               "\t\"2\"\r\n\t{\r\n\t\t\"path\"\t\t\"C:/Program Files (x86)/Steam/\"\r\n\t}\r\n}\r\n");
    // Not UTF-8: adds nothing.
    files.file("D:\\Steam\\steamapps/libraryfolders.vdf", "\"path\" \"F:\\\\\xFF\"\n");
    FakeProcessSource processes;
    auto system = windows_system(env, files, processes);

    // Path order compares folder by folder, so "Program Files" comes before "Program Files (x86)".
    // Sorting the plain texts would turn these two round, since a space sorts before a backslash.
    EXPECT_EQ(steam_library_dirs(system), (Paths{"C:\\Program Files\\Steam", "C:\\Program Files (x86)\\Steam",
                                                 "C:\\Steam", "C:\\SteamLibrary", "D:\\Steam", "D:\\SteamLibrary"}));
}

TEST(DotaSteamLibraries, EnvironmentValuesThatAreNotUnicodeCountAsUnset) {
    // The byte FF cannot occur in UTF-8, so the first variable is passed over, while the Cyrillic
    // user name is valid and gives its root. No drive exists in the fake files, so nothing else
    // can add to the list.
    MapEnv env({{"ProgramFiles(x86)", "C:\\Pro\xFFgram"}, {"USERPROFILE", "C:\\Users\\Игрок"}});
    FakeWindowsFiles files;
    FakeProcessSource processes;
    EXPECT_EQ(steam_library_dirs(windows_system(env, files, processes)), (Paths{"C:\\Users\\Игрок\\Steam"}));
}

TEST(DotaSteamLibraries, LinuxHomeLocationsEachRealFolderOnceAndTheirLibraries) {
    TempDir t;
    namespace fs = std::filesystem;
    // The temporary folder may itself be reached through a link. The expected paths are real ones,
    // so the base is resolved before anything is built on it.
    const std::string base = fs::canonical(t.path()).string();
    const std::string home = base + "/home";
    const std::string steam = home + "/.local/share/Steam";
    const std::string snap = home + "/snap/steam/common/.local/share/Steam";
    // Steam names its own folder by its real path; ~/.steam/steam is a link to it.
    test::write_file(steam + "/steamapps/libraryfolders.vdf",
                     "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam +
                         "/\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + base + "/lib2\"\n\t}\n}\n");
    fs::create_directories(home + "/.steam");
    // The target is relative to the folder that holds the link, home/.steam, so it leads to
    // home/.local/share/Steam. It makes one folder reachable by two of the known locations.
    fs::create_symlink("../.local/share/Steam", home + "/.steam/steam");
    test::write_file(snap + "/steamapps/libraryfolders.vdf", "\"path\" \"" + base + "/lib3\"\n");
    MapEnv env({{"HOME", home}});
    FakeProcessSource processes;
    const auto system = linux_system(env, processes);
    EXPECT_EQ(linux_home_steam_roots(env, system.files), (Paths{steam, snap}));
    EXPECT_EQ(steam_library_dirs(system), (Paths{steam, snap, base + "/lib2", base + "/lib3"}));
}

// The tail below a library folder. It keeps its forward slashes when joined to a Windows path, and
// the expected texts show that mixture.
constexpr const char* kSteamGsi = "steamapps/common/dota 2 beta/game/dota/cfg/gamestate_integration";

// The order is the running Dota, then DOTA_GSI_CONFIG_DIR, then libraries with Dota's app
// manifest, then the other libraries. A candidate counts when the folder or its parent exists. The
// running executable must be called dota2.exe in any case of letters, with game as the third
// folder up.
TEST(DotaGsiFolders, WindowsCandidatesInOrderOfPreference) {
    auto dota = [](const char* exe) { return DotaProcessIdentity{4242, 1, exe}; };
    // The folders and files listed in a row are the whole file system of that row, and a missing
    // process is std::nullopt. Duplicates are dropped among library candidates only. There the
    // first in path order stays, and since capital letters sort first, D:\GAMES wins over D:\Games
    // although it was found second. The manifest row turns path order round: E: comes before C:
    // because the manifest lies there.
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> folders;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<DotaProcessIdentity> running;
        Paths candidates;
    } cases[] = {
        {"nothing anywhere", {}, {}, {}, std::nullopt, {}},
        {"the running Dota's own folder, whose cfg exists",
         {},
         {"E:\\Games\\Dota\\game\\dota\\cfg"},
         {},
         dota("E:\\Games\\Dota\\game\\bin\\win64\\DOTA2.EXE"),
         {"E:\\Games\\Dota\\game\\dota/cfg/gamestate_integration"}},
        {"the running Dota's folder without cfg",
         {},
         {"E:\\Games\\Dota\\game\\dota"},
         {},
         dota("E:\\Games\\Dota\\game\\bin\\win64\\dota2.exe"),
         {}},
        {"an executable with another name",
         {},
         {"E:\\Games\\Dota\\game\\dota\\cfg"},
         {},
         dota("E:\\Games\\Dota\\game\\bin\\win64\\dota2.exe.old"),
         {}},
        {"the third folder up is not game",
         {},
         {"E:\\Games\\Dota\\game\\dota\\cfg", "E:\\Games\\Dota\\games\\dota\\cfg"},
         {},
         dota("E:\\Games\\Dota\\games\\bin\\win64\\dota2.exe"),
         {}},
        {"the same folder from the running Dota and from its library stays twice",
         {},
         {"C:\\", "C:\\Steam\\steamapps\\common\\dota 2 beta\\game\\dota\\cfg\\gamestate_integration"},
         {},
         dota("C:\\Steam\\steamapps\\common\\dota 2 beta\\game\\bin\\win64\\dota2.exe"),
         {"C:\\Steam\\steamapps\\common\\dota 2 beta\\game\\dota/cfg/gamestate_integration",
          std::string("C:\\Steam\\") + kSteamGsi}},
        {"DOTA_GSI_CONFIG_DIR missing but its parent exists",
         {{"DOTA_GSI_CONFIG_DIR", "F:\\Dota\\cfg\\gamestate_integration"}},
         {"F:\\Dota\\cfg"},
         {},
         std::nullopt,
         {"F:\\Dota\\cfg\\gamestate_integration"}},
        {"DOTA_GSI_CONFIG_DIR whose parent is missing too",
         {{"DOTA_GSI_CONFIG_DIR", "F:\\Dota\\cfg\\gamestate_integration"}},
         {"F:\\Dota"},
         {},
         std::nullopt,
         {}},
        {"library candidates that differ only in ASCII case: the first stays",
         {{"ProgramFiles", "D:\\Games"}},
         {"D:\\Games\\Steam\\steamapps\\common\\dota 2 beta\\game\\dota\\cfg"},
         {{"D:\\Games\\Steam\\steamapps/libraryfolders.vdf", "\"path\" \"D:\\\\GAMES\\\\Steam\"\n"}},
         std::nullopt,
         {std::string("D:\\GAMES\\Steam\\") + kSteamGsi}},
        {"the library with Steam's app manifest of Dota before one with a cfg folder left behind",
         {{"ProgramFiles", "C:\\Program Files"}, {"DOTA_GSI_CONFIG_DIR", "F:\\gsi"}},
         {"F:\\gsi", "C:\\Program Files\\Steam\\steamapps\\common\\dota 2 beta\\game\\dota\\cfg",
          "E:\\SteamLibrary\\steamapps\\common\\dota 2 beta\\game\\dota\\cfg", "G:\\Dota\\game\\dota\\cfg"},
         {{"C:\\Program Files\\Steam\\steamapps/libraryfolders.vdf", "\"path\" \"E:\\\\SteamLibrary\"\n"},
          {"E:\\SteamLibrary\\steamapps\\appmanifest_570.acf", "\"AppState\"\n"}},
         dota("G:\\Dota\\game\\bin\\win64\\dota2.exe"),
         {"G:\\Dota\\game\\dota/cfg/gamestate_integration", "F:\\gsi", std::string("E:\\SteamLibrary\\") + kSteamGsi,
          std::string("C:\\Program Files\\Steam\\") + kSteamGsi}},
        {"environment before libraries",
         {{"DOTA_GSI_CONFIG_DIR", "F:\\gsi"}, {"ProgramFiles", "C:\\Program Files"}},
         {"F:\\gsi", "C:\\Program Files\\Steam\\steamapps\\common\\dota 2 beta\\game\\dota\\cfg"},
         {},
         std::nullopt,
         {"F:\\gsi", std::string("C:\\Program Files\\Steam\\") + kSteamGsi}},
    };
    for (const auto& c : cases) {
        // New fakes for every row, so that a folder or variable of one case cannot make a
        // candidate appear in the next.
        MapEnv env{std::map<std::string, std::string>(c.env)};
        FakeWindowsFiles files;
        for (const auto& f : c.folders) files.folder(f);
        for (const auto& [path, content] : c.files) files.file(path, content);
        FakeProcessSource processes;
        EXPECT_EQ(dota_gsi_dirs(windows_system(env, files, processes), c.running), c.candidates) << c.name;
    }
}

TEST(DotaGsiFolders, ConfiguredFolderWithATrailingSlashOnLinux) {
    TempDir t;
    // Only cfg exists, not the configured folder. The trailing slash must not make that folder
    // look like its own parent, and the answer keeps the slash as it was given.
    std::filesystem::create_directories(t.path() / "x/cfg");
    MapEnv env({{"DOTA_GSI_CONFIG_DIR", t / "x/cfg/gamestate_integration/"}});
    FakeProcessSource processes;
    EXPECT_EQ(dota_gsi_dirs(linux_system(env, processes), std::nullopt), (Paths{t / "x/cfg/gamestate_integration/"}));
}

TEST(DotaGsiFolders, CommandAnswersTextsAndTakesAnUnreadableDotaAsNone) {
    MapEnv env;
    env.set("ProgramFiles", "D:\\Stea\xFFm");
    FakeWindowsFiles files;
    // This folder does exist under the broken name, so its absence from the answer shows that the
    // variable was ignored and not merely that nothing was found.
    files.folder("D:\\Stea\xFFm\\Steam\\steamapps\\common\\dota 2 beta\\game\\dota\\cfg");
    files.folder("E:\\Dota\\game\\dota\\cfg");
    // The environment value is not Unicode, so no root comes from it; the library comes from a drive.
    files.folder("D:\\");
    files.file("D:\\Steam\\steamapps/libraryfolders.vdf", "\"path\" \"D:\\\\Stea\xC3\xA9m\\\\Steam\"\n");
    files.folder("D:\\Stea\xC3\xA9m\\Steam\\steamapps\\common\\dota 2 beta\\game\\dota\\cfg");
    // The process has the right name and its cfg folder exists, yet opening it fails. That counts
    // as no running Dota instead of ending the search, so E: is missing from the answer while the
    // library is still found.
    FakeProcessSource broken({test::ProcessState::of({test::FakeProcess(7, 1, "E:\\Dota\\game\\bin\\win64\\dota2.exe")
                                                          .failing_open("Access is denied. (os error 5)")})});
    EXPECT_EQ(find_dota_gsi_dirs(windows_system(env, files, broken)),
              Json::array({std::string("D:\\Stea\xC3\xA9m\\Steam\\") + kSteamGsi}));

    FakeProcessSource none;
    MapEnv empty;
    FakeWindowsFiles nothing;
    // Finding nothing is an empty array, neither null nor an error.
    EXPECT_EQ(find_dota_gsi_dirs(windows_system(empty, nothing, none)), Json::array());
}

TEST(DotaGsiFolders, LossyTextInTheAnswer) {
    MapEnv env;
    FakeWindowsFiles files;
    files.folder("D:\\");
    // Drive D: has a library but no Dota folder in it, so it adds no candidate beside the running
    // process.
    files.file("D:\\Steam\\steamapps/libraryfolders.vdf", "\"path\" \"D:\\\\Lib\"\n");
    FakeProcessSource processes(
        {test::ProcessState::of({test::FakeProcess(7, 1, "G:\\\xFF\\game\\bin\\win64\\dota2.exe")})});
    // Registered with the raw byte, since the lookup has to use the path as it is. Only the JSON
    // text is changed: there the byte FF becomes EF BF BD, the UTF-8 form of the replacement
    // character U+FFFD.
    files.folder("G:\\\xFF\\game\\dota\\cfg");
    EXPECT_EQ(find_dota_gsi_dirs(windows_system(env, files, processes)),
              Json::array({"G:\\\xEF\xBF\xBD\\game\\dota/cfg/gamestate_integration"}));
}

}  // namespace
}  // namespace quellix::dota
