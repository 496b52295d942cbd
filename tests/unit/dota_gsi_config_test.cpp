#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../dota_test_support.h"
#include "../file_shapes.h"
#include "dota/gsi_config.h"
#include "support/digest.h"

namespace quellix::dota {
namespace {

using test::TempDir;

// The address and token also stand inside the reference text below, so all three have to be
// changed together.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kAddress = "http://127.0.0.1:45123/gsi";

// Spelled out rather than assembled from the constants, so it does not share a mistake with the
// generator. The blank line after the auth block belongs to that block and goes away with it.
const std::string kWithToken =
    "\"morvash\"\n"
    "{\n"
    "  \"uri\" \"http://127.0.0.1:45123/gsi\"\n"
    "  \"timeout\" \"5.0\"\n"
    "  \"buffer\" \"0.1\"\n"
    "  \"throttle\" \"0.1\"\n"
    "  \"heartbeat\" \"30.0\"\n"
    "  \"auth\"\n"
    "  {\n"
    "    \"token\" \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"\n"
    "  }\n"
    "\n"
    "  \"data\"\n"
    "  {\n"
    "    \"provider\" \"1\"\n"
    "    \"map\" \"1\"\n"
    "    \"player\" \"1\"\n"
    "    \"hero\" \"1\"\n"
    "    \"abilities\" \"1\"\n"
    "    \"items\" \"1\"\n"
    "    \"buildings\" \"1\"\n"
    "    \"events\" \"1\"\n"
    "    \"draft\" \"1\"\n"
    "    \"minimap\" \"1\"\n"
    "    \"roshan\" \"1\"\n"
    "    \"couriers\" \"1\"\n"
    "    \"neutralitems\" \"1\"\n"
    "    \"wearables\" \"0\"\n"
    "  }\n"
    "}\n";

TEST(DotaGsiConfigText, ExactBytesWithAndWithoutToken) {
    EXPECT_EQ(gsi_address("http://127.0.0.1:45123"), kAddress);
    std::string with = gsi_config_text(kAddress, kToken);
    EXPECT_EQ(with, kWithToken);
    // The digest pins the bytes a second time, so an edit to both the generator and the literal
    // above still fails here.
    EXPECT_EQ(sha256_hex(with), "7bfaad1ef70e87026e8e6985dba8f28b5c00725d3081692fd8dfe6b523bf7259");

    std::string without = gsi_config_text(kAddress, "");
    std::string expected = kWithToken;
    // Cuts from the start of the auth line up to the start of the data line, blank line included,
    // so "data" follows directly after "heartbeat".
    expected.erase(expected.find("  \"auth\""), expected.find("  \"data\"") - expected.find("  \"auth\""));
    EXPECT_EQ(without, expected);
    EXPECT_EQ(sha256_hex(without), "095317a3cdd883d7910db9e1a6150c91ad44731898c9e3b96fb4de99a7e2d042");

    // The last three bytes are U+3000, the ideographic space, so trimming has to know white space
    // beyond ASCII.
    EXPECT_EQ(gsi_config_text(kAddress, " \t\xE3\x80\x80"), without) << "a token of white space is no token";
    EXPECT_EQ(gsi_config_text(kAddress, " " + kToken + "\n"), with) << "the token is written trimmed";
}

// Values go between quotes on one line without escaping, so a double quote, a line break or a zero
// byte is refused. Backslashes, tabs, spaces and non-ASCII text are accepted.
TEST(DotaGsiConfigText, ValuesThatWouldBreakTheFileAreRefused) {
    EXPECT_TRUE(gsi_config_value_is_writable(kToken));
    EXPECT_TRUE(gsi_config_value_is_writable("http://[::1]:8080/gsi"));
    EXPECT_TRUE(gsi_config_value_is_writable("токен\\ с пробелом\t"));
    // Written as it is, this value would close the token early and add a second uri line with
    // another address.
    EXPECT_FALSE(gsi_config_value_is_writable("abc\"\n  \"uri\" \"http://203.0.113.9/gsi"));
    EXPECT_FALSE(gsi_config_value_is_writable("abc\ndef"));
    EXPECT_FALSE(gsi_config_value_is_writable("abc\rdef"));
    // The length is given because building from the bare literal would stop at the zero byte and
    // test just "abc".
    EXPECT_FALSE(gsi_config_value_is_writable(std::string("abc\0def", 7)));
}

TEST(DotaGsiConfigText, FindQuotedValue) {
    // The search goes line by line and takes the second quoted string where the first one equals
    // the key. The key must be quoted and match in full, so "urix" and a bare uri find nothing,
    // and a third string on the line is ignored.
    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"  \"uri\" \"x\"\n", "uri", "x"},
        {"\t\"URI\"\t\t\" x \u00a0\"\r\n", "uri", "x"},           // key case ignored, value trimmed
        {"\"uri\"\n\"uri\" \"later\"\n", "uri", "later"},         // a line with one quoted string is passed over
        {"\"uri\" \"open to the end", "uri", "open to the end"},  // an unpaired quote runs to the end
        {"\"uri\" \"a\" \"b\"\n", "uri", "a"},
        {"\"urix\" \"a\"\n", "uri", std::nullopt},
        {"uri \"a\"\n", "uri", std::nullopt},
        {"", "uri", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_quoted_value(c.text, c.key), c.value) << c.text;
}

// Replaces the first occurrence only. A text that is not found fails the test, so a case cannot
// quietly run on unchanged input.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(DotaGsiConfigCurrent, JudgesTheKeysAndValuesNotTheLayout) {
    TempDir t;
    const std::string without = gsi_config_text(kAddress, "");
    // The token here is the one the caller expects, which may differ from the one in the file.
    // Values are compared as text, so "5" is not "5.0". Added keys do no harm, and a token line
    // counts even outside an auth block.
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::string token;
        bool current;
    } cases[] = {
        {"the written text", kWithToken, kToken, true},
        {"the written text without token", without, "", true},
        {"no file", std::nullopt, kToken, false},
        {"tabs and upper-case keys",
         replaced(
             replaced(replaced(kWithToken, "  \"uri\" ", "\t\"URI\"\t"), "    \"wearables\" ", "\t\t\"WEARABLES\" "),
             "  \"heartbeat\"", "\t\"HeartBeat\""),
         kToken, true},
        {"timeout 5 instead of 5.0", replaced(kWithToken, "\"5.0\"", "\"5\""), kToken, false},
        {"an additional key", replaced(kWithToken, "  \"data\"\n", "  \"output\" \"x\"\n  \"data\"\n"), kToken, true},
        {"the address with a trailing slash", replaced(kWithToken, "/gsi\"", "/gsi/\""), kToken, false},
        {"another token", replaced(kWithToken, kToken, "other"), kToken, false},
        {"no token but one expected", without, kToken, false},
        {"an empty token line when none is expected",
         replaced(without, "  \"data\"\n", "  \"token\" \"\"\n  \"data\"\n"), "", true},
        {"a token when none is expected", kWithToken, "", false},
        {"a bare uri line before the real one", replaced(kWithToken, "  \"uri\" ", "  \"uri\"\n  \"uri\" "), kToken,
         true},
        {"a token line outside any auth block", replaced(without, "{\n", "{\n\"token\" \"" + kToken + "\"\n"), kToken,
         true},
        {"a missing data pair", replaced(kWithToken, "    \"roshan\" \"1\"\n", ""), kToken, false},
        {"not UTF-8", replaced(kWithToken, "\"morvash\"", "\"morv\xFF\""), kToken, false},
    };
    for (const auto& c : cases) {
        std::string path = t / "gamestate_integration_morvash.cfg";
        // The cases share one path, so the previous file has to go or the "no file" case would
        // find it.
        std::filesystem::remove(path);
        if (c.file) test::write_file(path, *c.file);
        EXPECT_EQ(gsi_config_is_current(path, kAddress, c.token), c.current) << c.name;
    }
}

// What stands in the file's place without being a small regular file is not current, at once: the sync
// then replaces it, and the status command on the main thread never waits on it.
TEST(DotaGsiConfigCurrent, FilesThatAreNoSmallRegularFilesAreNotCurrent) {
    for (const auto& shape : test_support::hostile_file_shapes()) {
        // A fresh folder for each shape, since what one leaves at the path could get in the way of
        // the next.
        TempDir t;
        std::string path = t / "gamestate_integration_morvash.cfg";
        shape.make(path);
        EXPECT_FALSE(gsi_config_is_current(path, kAddress, kToken)) << shape.what;
    }
    TempDir t;
    std::string path = t / "gamestate_integration_morvash.cfg";
    // The reference text is under 500 bytes, so with this line the file has about 15,500 and stays
    // below the limit of 16,384.
    const std::string edited =
        replaced(kWithToken, "  \"data\"\n", "  \"note\" \"" + std::string(15000, 'x') + "\"\n  \"data\"\n");
    test::write_file(path, edited);
    EXPECT_TRUE(gsi_config_is_current(path, kAddress, kToken)) << "a user's edits have room";
    // Blank lines change no key or value, so size alone decides here: about 17,500 bytes is too
    // much.
    test::write_file(path, edited + std::string(2000, '\n'));
    EXPECT_FALSE(gsi_config_is_current(path, kAddress, kToken)) << "past 16 KiB";
    const std::string link = t / "link.cfg";
    std::filesystem::create_symlink(path, link);
    // The target is made current again, so being a link is the one thing left that can fail the
    // check.
    test::write_file(path, kWithToken);
    EXPECT_FALSE(gsi_config_is_current(link, kAddress, kToken)) << "a link is replaced by the file itself";
}

TEST(DotaGsiConfigCurrent, LoopbackAddresses) {
    struct Case {
        const char* uri;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:3000/gsi", true},        {" HTTP://LOCALHOST:3000/GSI/ ", true},
        {"http://[::1]:+8080/gsi", true},           {"http://127.0.0.1:00080/gsi", true},
        {"http://127.0.0.1:3000/gsi///", true},     {"http://127.0.0.1:65535/gsi", true},
        {"http://127.0.0.1:3000/gsi/extra", false}, {"http://127.0.0.1/gsi", false},
        {"http://127.0.0.1:/gsi", false},           {"http://127.0.0.1:0/gsi", false},
        {"http://127.0.0.1:65536/gsi", false},      {"http://127.0.0.1:99999999999999999999/gsi", false},
        {"https://127.0.0.1:3000/gsi", false},      {"http://127.0.0.1:3000", false},
        {"http://127.0.0.1:3000//gsi", false},      {"http://127.0.0.1:3000/gsi?x", false},
        {"http://127.0.0.1:+/gsi", false},          {"http://127.0.0.1:++1/gsi", false},
        {"http://127.0.0.1:-1/gsi", false},         {"http://127.0.0.2:3000/gsi", false},
        {"http://192.0.2.1:3000/gsi", false},       {"http://localhost.example:3000/gsi", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_gsi_uri(c.uri), c.loopback) << c.uri;
}

TEST(DotaGsiConfigWrite, CreatesTheFoldersAndLeavesNoTemporaryFile) {
    TempDir t;
    // None of these folders exists yet, so the first write has to create the chain and the second
    // has to replace the file.
    std::string target = t / "a/b/gamestate_integration/gamestate_integration_morvash.cfg";
    ASSERT_TRUE(write_file_atomically(PathStyle::posix, target, "one").ok());
    ASSERT_TRUE(write_file_atomically(PathStyle::posix, target, "two").ok());
    EXPECT_EQ(test::read_file(target), "two");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the GSI token";
    std::vector<std::string> names;
    // The iterator returns hidden names too, so a forgotten temporary file would be seen.
    for (const auto& entry : std::filesystem::directory_iterator(t / "a/b/gamestate_integration"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"gamestate_integration_morvash.cfg"});
}

TEST(DotaGsiConfigWrite, Failures) {
    TempDir t;
    // The root path has no parent to create or to hold a temporary file, so this is refused with a
    // message of its own instead of a system error.
    auto root = write_file_atomically(PathStyle::posix, "/", "x");
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error(), "GSI config path has no parent directory");

    // A regular file stands where a folder is needed, so creating the parent folders fails.
    test::write_file(t / "file", "x");
    auto under_a_file = write_file_atomically(PathStyle::posix, t / "file/gsi/x.cfg", "x");
    ASSERT_FALSE(under_a_file.ok());
    EXPECT_EQ(under_a_file.error(), "Not a directory (os error 20)");

    // The parent is usable but the target is itself a directory, so a file cannot take its place.
    // The listing below shows that the failed attempt leaves nothing beside it.
    std::filesystem::create_directories(t.path() / "folder/target.cfg");
    auto onto_a_folder = write_file_atomically(PathStyle::posix, t / "folder/target.cfg", "x");
    ASSERT_FALSE(onto_a_folder.ok());
    EXPECT_EQ(onto_a_folder.error(), "Is a directory (os error 21)");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(t / "folder"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"target.cfg"}) << "the temporary file is deleted";
}

TEST(DotaGsiConfigWrite, LegacyBackupNameIsTheFirstFree) {
    TempDir t;
    MapEnv env;
    test::FakeProcessSource processes;
    // Real files with an empty environment and fake processes: the choice of name depends on which
    // files exist.
    DotaSystem system{env, PathStyle::posix, real_files(), processes, {}};
    std::string legacy = t / "GameState_Integration_harnwick.CFG";
    test::write_file(legacy, "x");
    // With nothing in the way, the suffix is added without a number and the file name keeps its
    // letter case.
    EXPECT_EQ(legacy_backup_path(system, legacy), legacy + ".disabled-by-morvash");
    test::write_file(legacy + ".disabled-by-morvash", "old");
    test::write_file(legacy + ".disabled-by-morvash.1", "older");
    // The plain suffix and ".1" are both taken, so counting goes on to ".2" and no earlier backup
    // is overwritten.
    EXPECT_EQ(legacy_backup_path(system, legacy), legacy + ".disabled-by-morvash.2");

    // The same rule with Windows paths, answered from memory so it runs on any host. Only the
    // plain suffix is taken here, so the result ends in ".1".
    test::FakeWindowsFiles files;
    files.file("C:\\gsi\\gamestate_integration_harnwick.cfg.disabled-by-morvash", "old");
    DotaSystem windows{env, PathStyle::windows, files, processes, {}};
    EXPECT_EQ(legacy_backup_path(windows, "C:\\gsi\\gamestate_integration_harnwick.cfg"),
              "C:\\gsi\\gamestate_integration_harnwick.cfg.disabled-by-morvash.1");
}

}  // namespace
}  // namespace quellix::dota
