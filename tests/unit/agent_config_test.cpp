/*
 * Exercises how the agent picks its endpoint, tokens, data folder and workspace, first through
 * small parsing functions and then against real files in temporary folders. The later tests run
 * primary_configuration, fallback_configuration or ManagedAgent::build with a MapEnv and a
 * HostPaths instead of the process environment, then compare the result with what lies on disk.
 * The two fixtures give each test its own folder tree, so no files are carried from one test to
 * the next. The platform test hooks and the two globals of the interruption test are process-wide,
 * so a test that sets a hook must clear it before it goes on.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "../file_shapes.h"
#include "../temp_dir.h"
#include "agent/config.h"
#include "agent/managed_agent.h"
#include "platform/files.h"
#include "platform/loopback.h"

namespace quellix::agent {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Reads the bytes unchanged, so a stray newline shows up in a comparison. A file that cannot be
// opened reads as an empty string, which a test cannot tell from an empty file.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the contents of an existing file but leaves its mode as it was; a new file gets its
// mode from the umask. The parent folder must exist already, and a failed write is not reported.
void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A secret as this program itself leaves it: the owner's alone.
void write_private(const fs::path& path, std::string_view text) {
    write(path, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Follows symbolic links, and the mask drops the set-id and sticky bits, so 01777 comes back as
// 0777.
unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777; }

// A port that was free a moment ago.
std::uint16_t free_port() {
    // Port 0 lets the kernel choose. The listener is closed on return, so the caller can bind the
    // number itself. The check is an EXPECT because ASSERT macros work only in functions that
    // return void.
    auto listener = platform::LoopbackListener::bind(0);
    EXPECT_TRUE(listener.ok()) << listener.error();
    return listener->port();
}

// Valid hex, but upper case: a result of 64 times 'a' shows that the stored token was used and
// lower-cased, and a freshly generated one would not look like that.
const std::string kUpperToken(64, 'A');

// The value is compared whole and untrimmed: "NO" makes the agent external, while " no" with its
// leading space leaves it managed. Unknown words such as "off", and bytes that are not UTF-8, also
// mean managed.
TEST(AgentManagedChoice, ExternalOnlyForTheFourWordsInAnyCase) {
    struct Case {
        std::optional<std::string> value;
        bool managed;
    };
    const Case cases[] = {
        {std::nullopt, true}, {"Docker", false}, {"NO", false}, {"false", false}, {"0", false},
        {" no", true},        {"off", true},     {"", true},    {"1", true},      {"\xff\xfe", true},
    };
    for (const auto& c : cases) {
        MapEnv env;
        // An unset variable is left out of the map instead of being set to "", because unset and
        // empty are two separate cases here.
        if (c.value) env.set("MORVASH_GSI_AGENT_MANAGED", *c.value);
        EXPECT_EQ(is_agent_managed(env), c.managed) << (c.value ? *c.value : "(unset)");
    }
}

// The prefix must match exactly, without white space around it or a slash at the end. The number
// may have one plus sign and leading zeros, so ":00080" gives 80, but "++3000", 0 and 65536 are
// refused.
TEST(AgentEndpoint, OnlyAnExplicitLoopbackPortPasses) {
    struct Case {
        std::string endpoint;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3000", 3000}, {"http://127.0.0.1:+3000", 3000}, {"http://127.0.0.1:65535", 65535},
        {"http://127.0.0.1:00080", 80},  {"http://localhost:3000", {}},    {"http://127.0.0.1:3000/", {}},
        {" http://127.0.0.1:3000", {}},  {"http://127.0.0.1:3000 ", {}},   {"http://127.0.0.1:0", {}},
        {"http://127.0.0.1:-1", {}},     {"http://127.0.0.1:65536", {}},   {"http://127.0.0.1:3000x", {}},
        {"http://127.0.0.1:", {}},       {"http://127.0.0.1:+", {}},       {"https://127.0.0.1:3000", {}},
        {"http://127.0.0.2:3000", {}},   {"http://127.0.0.1:++3000", {}},
    };
    for (const auto& c : cases) {
        auto port = validate_agent_endpoint(c.endpoint);
        if (c.port) {
            // ASSERT ends the test here, so value() is not called on a result that holds an error.
            ASSERT_TRUE(port.ok()) << c.endpoint;
            EXPECT_EQ(port.value(), *c.port) << c.endpoint;
        } else {
            ASSERT_FALSE(port.ok()) << c.endpoint;
            EXPECT_EQ(port.error(), "gsi-agent endpoint must be an explicit IPv4 loopback HTTP port") << c.endpoint;
        }
    }
}

// Unlike the endpoint's port, the stored one may have white space around it and must be at least
// 1024: " 8080 \r\n" gives 8080 and 1023 gives nothing. A sign is accepted only if it is a plus,
// and a space between digits is refused.
TEST(AgentStoredPort, TrimmedDecimalFrom1024Up) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {" 8080 \r\n", 8080}, {"+8080", 8080}, {"1024", 1024}, {"65535", 65535}, {"1023", {}},  {"0", {}},
        {"65536", {}},        {"80x", {}},     {"", {}},       {" ", {}},        {"-8080", {}}, {"8 080", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stored_port(c.text), c.port) << '"' << c.text << '"';
}

// White space is trimmed before the length is checked, so 64 digits with a newline pass.
TEST(AgentGsiToken, SixtyFourHexDigitsOfEitherCaseComeOutLowerCased) {
    EXPECT_EQ(validate_gsi_token(kUpperToken + "\n").value(), std::string(64, 'a'));
    EXPECT_EQ(validate_gsi_token("  " + std::string(32, '0') + std::string(32, 'f') + "\r\n").value(),
              std::string(32, '0') + std::string(32, 'f'));
    // One digit too few, one too many, the right length with a letter outside hex, and nothing at
    // all: the four share one message.
    for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
        auto token = validate_gsi_token(bad);
        ASSERT_FALSE(token.ok()) << bad;
        EXPECT_EQ(token.error(), "stored GSI token has an invalid format");
    }
}

TEST(AgentTokens, FreshTokensAreSixtyFourLowerCaseHexDigits) {
    const std::regex hex("[0-9a-f]{64}");
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        auto token = generate_hex_token();
        EXPECT_TRUE(std::regex_match(token, hex)) << token;
        seen.insert(token);
    }
    // The set drops duplicates, so a size below four means that the generator repeated itself.
    EXPECT_EQ(seen.size(), 4u);
}

// The order is GSI_AGENT_DATA_DIR, LOCALAPPDATA, XDG_DATA_HOME, HOME, then the working folder. The
// first is used exactly as given, while the next three get Quellix/gsi-agent appended, with
// .local/share before it under HOME. A relative XDG_DATA_HOME is passed over and the search goes
// on to HOME.
TEST(AgentDataDir, FirstPlaceThatApplies) {
    // The last member, the home from the user database, is left empty here; with it set, the
    // working folder would not be reached in the case without variables.
    const HostPaths paths{fs::path("/opt/quellix/bin/quellix"), fs::path("/work/here"), std::nullopt};
    struct Case {
        std::map<std::string, std::string> vars;
        fs::path expected;
    };
    const Case cases[] = {
        {{{"GSI_AGENT_DATA_DIR", "/data/agent"}, {"LOCALAPPDATA", "/local"}}, "/data/agent"},
        // An empty folder name would mean the current folder: it counts as unset.
        {{{"GSI_AGENT_DATA_DIR", ""}, {"LOCALAPPDATA", "/local"}}, "/local/Quellix/gsi-agent"},
        {{{"LOCALAPPDATA", "/local"}, {"XDG_DATA_HOME", "/xdg"}}, "/local/Quellix/gsi-agent"},
        {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/Quellix/gsi-agent"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Quellix/gsi-agent"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/Quellix/gsi-agent"},
        {{{"GSI_AGENT_DATA_DIR", "\xff"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Quellix/gsi-agent"},
        // Paths are bytes: a home whose name is not UTF-8 is a home all the same.
        {{{"HOME", "/home/\xff\xfe"}}, "/home/\xff\xfe/.local/share/Quellix/gsi-agent"},
        {{{"XDG_DATA_HOME", "/xdg/\xff"}, {"HOME", "/home/u"}}, "/xdg/\xff/Quellix/gsi-agent"},
        {{{"XDG_DATA_HOME", "./data"}, {"HOME", "/home/\xff"}}, "/home/\xff/.local/share/Quellix/gsi-agent"},
        {{}, "/work/here/.data/gsi-agent"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_data_dir(MapEnv(c.vars), paths), c.expected) << c.expected;
    // With no working folder known either, the result is a relative path.
    EXPECT_EQ(agent_data_dir(MapEnv(), HostPaths{}), fs::path("./.data/gsi-agent"));
}

// The secrets never land in the folder the program was started from: without a usable HOME the user
// database's home is the home, and a relative LOCALAPPDATA is ignored like a relative XDG folder.
TEST(AgentDataDir, WithoutAUsableHomeTheUserDatabasesHome) {
    // Now the database home is known, so it takes the place of an unusable HOME and comes before
    // /work/here. A usable HOME or XDG_DATA_HOME still wins over it.
    const HostPaths paths{fs::path("/opt/quellix/bin/quellix"), fs::path("/work/here"), fs::path("/home/db")};
    const fs::path database = "/home/db/.local/share/Quellix/gsi-agent";
    struct Case {
        std::map<std::string, std::string> vars;
        fs::path expected;
    };
    const Case cases[] = {
        {{}, database},
        {{{"HOME", "home"}}, database},
        {{{"HOME", ""}, {"XDG_DATA_HOME", "data"}}, database},
        {{{"LOCALAPPDATA", "local"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Quellix/gsi-agent"},
        {{{"LOCALAPPDATA", "./local"}}, database},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/Quellix/gsi-agent"},
        {{{"XDG_DATA_HOME", "/xdg"}}, "/xdg/Quellix/gsi-agent"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_data_dir(MapEnv(c.vars), paths), c.expected) << c.expected;
    // The lookup goes by the effective user id, not by the HOME of the process that runs the
    // tests.
    EXPECT_EQ(platform::account_home_dir(), fs::path(::getpwuid(::geteuid())->pw_dir));
}

// The folder is found by going up from the executable's own folder: /opt/quellix/bin/quellix leads
// to /opt/quellix and from there to lib/quellix. A bare file name has no folder to go up from, so
// it gives nothing, just like a missing executable.
TEST(AgentHostPaths, ResourceFolderBesideTheExecutablesFolder) {
    const HostPaths packaged{fs::path("/opt/quellix/bin/quellix"), std::nullopt, std::nullopt};
    const HostPaths bare{fs::path("quellix"), std::nullopt, std::nullopt};
    EXPECT_EQ(packaged.resource_dir(), fs::path("/opt/quellix/lib/quellix"));
    EXPECT_EQ(HostPaths{}.resource_dir(), std::nullopt);
    EXPECT_EQ(bare.resource_dir(), std::nullopt);
}

// The current user is 1000 here. Owner 1000 or 0 passes, 1001 does not, and a write bit for group
// or others fails whoever the owner is. The sticky bit does not help in this function: root's
// 01777 is refused, although the walk tested further down accepts a sticky folder above the
// workspace.
TEST(AgentWorkspace, TrustedFoldersAreTheUsersOrTheSystemsAndWritableOnlyByTheOwner) {
    struct Case {
        std::uint32_t owner;
        unsigned mode;
        bool trusted;
    };
    const Case cases[] = {{1000, 0755, true},  {0, 0755, true},     {1000, 0700, true}, {1001, 0755, false},
                          {1000, 0775, false}, {1000, 0757, false}, {0, 01777, false},  {1000, 0555, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(folder_is_trusted(platform::PathOwner{c.owner, c.mode, true}, 1000), c.trusted)
            << c.owner << " " << std::oct << c.mode;
    }
}

// Points the agent at a data folder inside a fresh TempDir. The folder itself is not created, so
// first-run tests see it missing, and tests that plant files must call create_private_directories
// first.
class AgentFiles : public ::testing::Test {
protected:
    void SetUp() override { env.set("GSI_AGENT_DATA_DIR", data().string()); }
    fs::path data() const { return dir.path() / "data"; }
    fs::path port_file() const { return data() / "local-api-port"; }
    fs::path token_file() const { return data() / "gsi-auth-token"; }

    TempDir dir;
    MapEnv env;
    // These paths do not exist, so nothing beside a real executable or in the real working folder
    // can influence a test.
    HostPaths paths{fs::path("/nonexistent/bin/quellix"), fs::path("/nonexistent"), std::nullopt};
};

// Uses a folder two levels below the TempDir, so that the modes of both the folder asked for and
// the parent made on the way to it can be checked.
TEST_F(AgentFiles, FirstRunPersistsPortAndTokenPrivatelyAndTheNextRunReusesBoth) {
    env.set("GSI_AGENT_DATA_DIR", (data() / "nested").string());
    const fs::path nested = data() / "nested";
    std::string endpoint, token;
    {
        // The inner scope matters: the configuration holds the port it bound, and the second run
        // could not bind the same number while this one is alive. The endpoint and token are
        // copied out before it ends.
        auto first = primary_configuration(env, paths);
        ASSERT_TRUE(first.ok()) << first.error();
        ASSERT_TRUE(first->reserved.has_value());
        const auto port = first->reserved->port();
        EXPECT_EQ(first->credentials.endpoint, "http://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(read(nested / "local-api-port"), std::to_string(port));
        token = read(nested / "gsi-auth-token");
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << "no newline, lower-case";
        EXPECT_EQ(first->credentials.gsi_auth_token, token);
        EXPECT_EQ(first->credentials.local_api_token.size(), 64u);
        // The two tokens are separate secrets. The second run below is compared on the port and
        // the GSI token, not on this one.
        EXPECT_NE(first->credentials.local_api_token, token);
        // Secrets are the owner's alone, the folders that were made included.
        EXPECT_EQ(mode_of(data()), 0700u);
        EXPECT_EQ(mode_of(nested), 0700u);
        EXPECT_EQ(mode_of(nested / "local-api-port"), 0600u);
        EXPECT_EQ(mode_of(nested / "gsi-auth-token"), 0600u);
        endpoint = first->credentials.endpoint;
    }
    auto second = primary_configuration(env, paths);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->credentials.endpoint, endpoint);
    EXPECT_EQ(second->credentials.gsi_auth_token, token);
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(second->reserved->port()), endpoint);
}

TEST_F(AgentFiles, StoredPortIsReadAsWrittenOrRefusedButNeverReplaced) {
    ASSERT_TRUE(create_private_directories(data()).ok());
    // Has to be a free port, because the two accepted cases really bind it.
    const std::uint16_t port = free_port();
    struct Case {
        std::string text;
        std::optional<std::string> error;  // none: the port is used
    };
    // Text that can be read but not parsed gives this message. Bytes that are not UTF-8 fail one
    // step earlier, while reading, and so have a message of their own.
    const std::string invalid = "stored gsi-agent port has an invalid format; refusing to replace it";
    const Case cases[] = {
        {" " + std::to_string(port) + " \r\n", std::nullopt},
        {"+" + std::to_string(port), std::nullopt},
        {"1023", invalid},
        {"0", invalid},
        {"65536", invalid},
        {"80x", invalid},
        {"", invalid},
        {"\xff\xfe",
         "failed to read stored gsi-agent port; refusing to replace it: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove(port_file(), ignored);
        write(port_file(), c.text);
        // Declared inside the loop so that the port bound for one case is released before the next
        // case asks for the same number.
        auto config = primary_configuration(env, paths);
        if (!c.error) {
            ASSERT_TRUE(config.ok()) << config.error();
            EXPECT_EQ(config->credentials.endpoint, "http://127.0.0.1:" + std::to_string(port));
        } else {
            ASSERT_FALSE(config.ok()) << c.text;
            EXPECT_EQ(config.error(), *c.error);
        }
        // Checked after success as well as failure: an accepted " 8080 \r\n" style of spelling is
        // not rewritten as plain digits either.
        EXPECT_EQ(read(port_file()), c.text);
    }
}

TEST_F(AgentFiles, AnOccupiedStoredPortIsAnErrorAndNeverANewPort) {
    // Must stay alive to the end of the test, as it is what keeps the stored port occupied.
    auto holder = platform::LoopbackListener::bind(0);
    ASSERT_TRUE(holder.ok());
    const auto port = std::to_string(holder->port());
    ASSERT_TRUE(create_private_directories(data()).ok());
    write(port_file(), port);

    auto config = primary_configuration(env, paths);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), "stored gsi-agent port " + port +
                                  " is unavailable; refusing to change it: Address already in use (os error 98)");
    EXPECT_EQ(read(port_file()), port);

    // The agent is then built from the fallback on the same port, and is never started.
    FakeClock clock;
    // A failed primary configuration does not fail the build as long as the fallback works. The
    // full text is kept in initialization_error(), while the lifecycle status carries just a short
    // code.
    auto agent = ManagedAgent::build(env, clock, paths);
    ASSERT_TRUE(agent.ok()) << agent.error();
    EXPECT_EQ((*agent)->initialization_error(), config.error());
    EXPECT_EQ((*agent)->credentials().endpoint, "http://127.0.0.1:" + port);
    auto status = (*agent)->lifecycle_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->record.error, "agent_initialization_failed");
}

// Whatever stands in the port file's place is refused at once, never waited on or read without end, and is
// left as it is; the fallback then reads it the same way and goes on with port 1.
TEST_F(AgentFiles, APortFileThatIsNoSmallRegularFileIsRefusedAtOnce) {
    for (const auto& shape : test_support::hostile_file_shapes()) {
        SCOPED_TRACE(shape.what);
        TempDir dir;
        // Hides the fixture's env, as the local dir hides the fixture's folder: each shape needs a
        // data folder without the previous shape's remains.
        MapEnv env({{"GSI_AGENT_DATA_DIR", (dir.path() / "data").string()}});
        const fs::path port = dir.path() / "data" / "local-api-port";
        ASSERT_TRUE(create_private_directories(port.parent_path()).ok());
        shape.make(port);
        auto config = primary_configuration(env, paths);
        ASSERT_FALSE(config.ok());
        // The 64 is the size limit for a port file, which some refusal texts may name.
        EXPECT_EQ(config.error(),
                  "failed to read stored gsi-agent port; refusing to replace it: " + shape.refusal(port, 64));
        auto fallback = fallback_configuration(env, paths);
        ASSERT_TRUE(fallback.ok()) << fallback.error();
        EXPECT_EQ(fallback->credentials.endpoint, "http://127.0.0.1:1");
        // symlink_status looks at the name itself, so a link whose target is missing still counts
        // as present.
        EXPECT_TRUE(fs::exists(fs::symlink_status(port)));
    }
    // Room for white space around the digits, but no more.
    TempDir dir;
    MapEnv env({{"GSI_AGENT_DATA_DIR", (dir.path() / "data").string()}});
    const fs::path port = dir.path() / "data" / "local-api-port";
    ASSERT_TRUE(create_private_directories(port.parent_path()).ok());
    // One byte over the limit. The expected message is about size and not about format, which
    // shows that the length is checked before the text is parsed.
    write(port, std::string(65, ' '));
    auto config = primary_configuration(env, paths);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), "failed to read stored gsi-agent port; refusing to replace it: " + port.string() +
                                  " is larger than 64 bytes");
}

TEST_F(AgentFiles, ATokenFileOfMoreThanATokenAndItsWhiteSpaceIsRefused) {
    ASSERT_TRUE(create_private_directories(data()).ok());
    // 64 digits and 192 newlines make exactly 256 bytes, the largest size accepted. The second
    // file has 364 and is refused for its size, although trimming would leave a valid token.
    write_private(token_file(), kUpperToken + std::string(192, '\n'));
    EXPECT_TRUE(load_or_create_gsi_token(data()).ok());
    fs::remove(token_file());
    write_private(token_file(), kUpperToken + std::string(300, '\n'));
    auto token = load_or_create_gsi_token(data());
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), token_file().string() + " is larger than 256 bytes");
}

// Lower-casing happens in memory only; the file keeps its upper-case digits and its newline.
TEST_F(AgentFiles, StoredTokenIsUsedLowerCasedAndLeftAsItIs) {
    ASSERT_TRUE(create_private_directories(data()).ok());
    write_private(token_file(), kUpperToken + "\n");
    auto token = load_or_create_gsi_token(data());
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(token.value(), std::string(64, 'a'));
    EXPECT_EQ(read(token_file()), kUpperToken + "\n");
}

// Both configurations read the same token file, so unlike a bad port a bad token leaves nothing to
// fall back on. The build itself fails, and its message joins both errors.
TEST_F(AgentFiles, AnInvalidTokenFileFailsPrimaryAndFallbackWithTheStartUpMessage) {
    ASSERT_TRUE(create_private_directories(data()).ok());
    write_private(token_file(), std::string(63, 'a'));
    FakeClock clock;
    auto agent = ManagedAgent::build(env, clock, paths);
    ASSERT_FALSE(agent.ok());
    EXPECT_EQ(agent.error(),
              "failed to initialize local agent credentials: stored GSI token has an invalid format; fallback failed: "
              "stored GSI token has an invalid format");
}

// File systems whose modes come from their mount options (FAT, exFAT, NTFS): one takes the change and keeps
// nothing, another refuses it.
int fchmod_keeps_nothing(int, unsigned) { return 0; }
// errno has to be set, because the expected warning contains its text: "Operation not permitted
// (os error 1)".
int fchmod_refused(int, unsigned) {
    errno = EPERM;
    return -1;
}

// An own token file that others could read is made private in place and used; one that is not this user's own
// file at that name (a link, a second name, another user's) is set aside unread and a fresh token takes its
// place, as for a missing one. Either way the agent is built from the primary configuration, and one line says
// what happened.
TEST_F(AgentFiles, ATokenFileThatIsNotPrivateIsMadePrivateOrReplaced) {
    // Differs from the stored token, so the result tells which file was read. It is valid as well,
    // so a link to it can be refused only for being a link and not for its format.
    const std::string other_token(64, 'b');
    // made_private and kept_open both use the stored token and differ in the mode left on the
    // file; replaced means a new token and the old file moved aside.
    enum Outcome { made_private, kept_open, replaced };
    struct Case {
        const char* what;
        std::function<void(const fs::path&, const fs::path&)> make;  // (token file, a file elsewhere)
        Outcome outcome;
        std::string line;  // what standard error says, after the token file's path
        // Null leaves the real fchmod in place.
        int (*fchmod)(int, unsigned) = nullptr;
        bool needs_root = false;
    };
    // Builds a maker that sets one mode. The inner lambda copies m because it runs long after the
    // outer call has returned.
    auto mode = [](unsigned m) {
        return [m](const fs::path& t, const fs::path&) { fs::permissions(t, fs::perms(m)); };
    };
    const Case cases[] = {
        {"mode 0644", mode(0644), made_private, " private to this user: its mode was 0644, now 0600"},
        {"mode 0604", mode(0604), made_private, " private to this user: its mode was 0604, now 0600"},
        {"mode 0644 where chmod keeps nothing", mode(0644), kept_open,
         " holds the GSI token but its mode 0644 cannot be made 0600 (the file system does not keep it (its mode "
         "is 0644)): other users may read it. Keep the agent data folder (GSI_AGENT_DATA_DIR) on a file system "
         "with Unix permissions.",
         fchmod_keeps_nothing},
        {"mode 0644 where chmod is refused", mode(0644), kept_open,
         " holds the GSI token but its mode 0644 cannot be made 0600 (Operation not permitted (os error 1)): "
         "other users may read it. Keep the agent data folder (GSI_AGENT_DATA_DIR) on a file system with Unix "
         "permissions.",
         fchmod_refused},
        {"another user's file",
         [](const fs::path& t, const fs::path&) { ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0); }, replaced,
         " was not private to this user (it is owned by another user)", nullptr, true},
        {"a symbolic link to another file of 64 hex digits",
         [](const fs::path& t, const fs::path& elsewhere) {
             fs::remove(t);
             fs::create_symlink(elsewhere, t);
         },
         replaced, " was not private to this user (it is a symbolic link)"},
        {"a second name of another file",
         [](const fs::path& t, const fs::path& elsewhere) {
             // The old file goes first, because a hard link cannot be created over an existing
             // name. Afterwards both names share one inode with a link count of 2.
             fs::remove(t);
             fs::create_hard_link(elsewhere, t);
         },
         replaced, " was not private to this user (it has 2 links)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file to another user needs root. The loop goes on instead of skipping the test,
        // so the remaining cases still run.
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir here;
        const fs::path dir = here.path() / "data";
        const fs::path token_path = dir / "gsi-auth-token";
        const fs::path elsewhere = here.path() / "elsewhere";
        ASSERT_TRUE(create_private_directories(dir).ok());
        write_private(token_path, kUpperToken);
        write_private(elsewhere, other_token);
        c.make(token_path, elsewhere);
        struct stat before {};
        // lstat describes a link itself and not its target, so the inode noted here can be looked
        // for later under the new name.
        ASSERT_EQ(::lstat(token_path.c_str(), &before), 0);
        MapEnv here_env;
        here_env.set("GSI_AGENT_DATA_DIR", dir.string());

        // The hook and the capture cover just the build, so the captured text must equal the one
        // expected line exactly.
        platform::test_hooks::set_fchmod_hook(c.fchmod);
        testing::internal::CaptureStderr();
        FakeClock clock;
        auto agent = ManagedAgent::build(here_env, clock, paths);
        const std::string said = testing::internal::GetCapturedStderr();
        // Cleared before the first ASSERT: a failing one returns at once and would leave the hook
        // set for later tests.
        platform::test_hooks::set_fchmod_hook(nullptr);

        ASSERT_TRUE(agent.ok()) << agent.error();
        EXPECT_EQ(agent.value()->initialization_error(), std::nullopt);
        const std::string& token = agent.value()->credentials().gsi_auth_token;
        EXPECT_EQ(said.find(other_token), std::string::npos) << "a token was printed";
        EXPECT_EQ(said.find(token), std::string::npos) << "the token was printed";
        struct stat after {};
        ASSERT_EQ(::lstat(token_path.c_str(), &after), 0);
        if (c.outcome == replaced) {
            const fs::path aside = dir / "gsi-auth-token.not-private";
            EXPECT_EQ(said, token_path.string() + c.line + ": moved it to " + aside.string() +
                                " and made a new GSI token in its place\n");
            EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
            // Neither the old token nor the one in the linked file may live on, since others may
            // have been able to read or choose them.
            EXPECT_NE(token, std::string(64, 'a'));
            EXPECT_NE(token, other_token);
            EXPECT_EQ(read(token_path), token);
            // The name now holds a regular file with mode 0600, one link and this user as owner,
            // not the link or foreign file that stood there.
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_mode & 0777, 0600u);
            EXPECT_EQ(after.st_nlink, 1u);
            EXPECT_EQ(after.st_uid, ::geteuid());
            struct stat moved {};
            ASSERT_EQ(::lstat(aside.c_str(), &moved), 0) << "nothing was set aside";
            // The same inode shows that the entry was renamed, not copied. For a symbolic link
            // this is the link's own inode, so the link was moved and its target left alone.
            EXPECT_EQ(moved.st_ino, before.st_ino);
            EXPECT_EQ(moved.st_uid, before.st_uid);
            EXPECT_EQ(read(elsewhere), other_token) << "the other file was changed";
            // The next start takes the new token as it is.
            auto again = ManagedAgent::build(here_env, clock, paths);
            ASSERT_TRUE(again.ok()) << again.error();
            EXPECT_EQ(again.value()->credentials().gsi_auth_token, token);
        } else {
            // The stored line begins after the path, so the first outcome reads "Made <path>
            // private to this user: ...", while the warning begins with the path itself.
            const std::string prefix = c.outcome == made_private ? "Made " : "";
            EXPECT_EQ(said, prefix + token_path.string() + c.line + "\n");
            EXPECT_EQ(token, std::string(64, 'a')) << "the stored token was not used";
            // An unchanged inode means that the mode was changed on the existing file, with no new
            // file put in its place.
            EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
            // Where the mode could not be changed, the file must keep the one it had, for example
            // 0644, and is used all the same.
            EXPECT_EQ(after.st_mode & 0777, c.outcome == made_private ? 0600u : (before.st_mode & 0777));
            EXPECT_EQ(read(token_path), kUpperToken);
        }
    }
}

// The secrets' folder is the owner's alone even when it was there before, open to everyone.
TEST_F(AgentFiles, AnOpenDataFolderIsMadePrivateAndAnotherUsersIsRefused) {
    fs::create_directories(data());
    fs::permissions(data(), fs::perms(0777));
    auto config = primary_configuration(env, paths);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(mode_of(data()), 0700u);

    // The second half gives the folder to another user, which needs root; for other users the test
    // ends here.
    if (::geteuid() != 0) return;
    fs::permissions(data(), fs::perms(0777));
    ASSERT_EQ(::chown(data().c_str(), 65534, 65534), 0);
    auto token = load_or_create_gsi_token(data());
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), data().string() + " is not private to this user: it is owned by another user");
    // Root could have changed the mode, so this shows that ownership is checked before anything is
    // altered.
    EXPECT_EQ(mode_of(data()), 0777u) << "another user's folder was changed";
}

// An interruption between creating and completing a file must not leave one that every later start refuses.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};
// Global because the hook is a plain function pointer and cannot capture anything.
fs::path g_interrupted_target;
// Starts as true, so the check fails if the hook has not looked at the target.
bool g_target_existed_at_interruption = true;
// Commits of other files pass untouched, so one run can be interrupted at the token or at the port
// independently.
void interrupt_before_commit(const char* target) {
    if (fs::path(target) != g_interrupted_target) return;
    g_target_existed_at_interruption = fs::exists(g_interrupted_target);
    throw Interrupted();
}

TEST_F(AgentFiles, AnInterruptedFirstWriteLeavesNoFileBehind) {
    ASSERT_TRUE(create_private_directories(data()).ok());
    for (const fs::path& target : {token_file(), port_file()}) {
        g_interrupted_target = target;
        g_target_existed_at_interruption = true;
        platform::test_hooks::set_before_commit_hook(interrupt_before_commit);
        // The exception is expected to reach this test: the configuration must not turn it into an
        // error result or carry on with the fallback.
        EXPECT_THROW((void)primary_configuration(env, paths), Interrupted);
        platform::test_hooks::set_before_commit_hook(nullptr);
        // Even at the moment just before the commit the final name does not exist yet, so a
        // half-written file cannot be found under it.
        EXPECT_FALSE(g_target_existed_at_interruption) << target;
        EXPECT_FALSE(fs::exists(target)) << target;

        auto config = primary_configuration(env, paths);
        ASSERT_TRUE(config.ok()) << config.error();
        EXPECT_EQ(read(token_file()), config->credentials.gsi_auth_token);
        EXPECT_EQ(read(port_file()), std::to_string(config->reserved->port()));
        // Both files go, so that the next round is a first write again; a port file that was left
        // in place would be reused and the hook would not see it written.
        fs::remove(port_file());
        fs::remove(token_file());
    }
}

// The data folder does not exist yet either, so the threads also race to create it. Whoever loses
// must return the winner's token, not its own.
TEST_F(AgentFiles, ConcurrentFirstRunsAgreeOnOneToken) {
    constexpr int kRacers = 8;
    std::barrier start(kRacers);
    std::vector<std::string> tokens(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
        // i is copied because the loop goes on changing it. The vector has its full size
        // beforehand and each thread writes its own element, so no lock is needed.
        racers.emplace_back([&, i] {
            start.arrive_and_wait();
            auto token = load_or_create_gsi_token(data());
            // An error is stored as text in the token's place; it then differs from the file and
            // appears in the failure output.
            tokens[i] = token ? token.value() : token.error();
        });
    }
    for (auto& t : racers) t.join();
    for (const auto& token : tokens) EXPECT_EQ(token, read(token_file()));
}

// Tokens are trimmed, the endpoint is not: a blank one means the default port 3000, but a leading
// space before an address is refused. The length counts after trimming, so 31 characters between
// two spaces are too few.
TEST(AgentExternal, EndpointAndTokensFromTheEnvironment) {
    const std::string token32(32, 't');
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<AgentCredentials> credentials;  // none: the error below
        std::string error;
    };
    // The last case accepts a plus sign, so in the Base64 token it is the slash that is refused.
    // The length is not the reason there, as that token is longer than 32 characters.
    const Case cases[] = {
        {{{"GSI_AGENT_LOCAL_API_TOKEN", "  " + token32 + "\t"}, {"GSI_AUTH_TOKEN", " gsi "}},
         AgentCredentials{"http://127.0.0.1:3000", token32, "gsi"},
         ""},
        {{{"GSI_AGENT_ENDPOINT", "   "}, {"GSI_AGENT_LOCAL_API_TOKEN", token32}},
         AgentCredentials{"http://127.0.0.1:3000", token32, ""},
         ""},
        // The port is given to the pages and to Dota as plain digits, whatever the spelling accepted.
        {{{"GSI_AGENT_ENDPOINT", "http://127.0.0.1:+4100"}, {"GSI_AGENT_LOCAL_API_TOKEN", token32}},
         AgentCredentials{"http://127.0.0.1:4100", token32, ""},
         ""},
        {{{"GSI_AGENT_ENDPOINT", "http://localhost:3000"}, {"GSI_AGENT_LOCAL_API_TOKEN", token32}},
         std::nullopt,
         "gsi-agent endpoint must be an explicit IPv4 loopback HTTP port"},
        {{{"GSI_AGENT_ENDPOINT", "http://127.0.0.1:3000/"}, {"GSI_AGENT_LOCAL_API_TOKEN", token32}},
         std::nullopt,
         "gsi-agent endpoint must be an explicit IPv4 loopback HTTP port"},
        {{{"GSI_AGENT_ENDPOINT", " http://127.0.0.1:3000"}, {"GSI_AGENT_LOCAL_API_TOKEN", token32}},
         std::nullopt,
         "gsi-agent endpoint must be an explicit IPv4 loopback HTTP port"},
        {{{"GSI_AGENT_LOCAL_API_TOKEN", " " + std::string(31, 't') + " "}},
         std::nullopt,
         "external gsi-agent requires GSI_AGENT_LOCAL_API_TOKEN with at least 32 characters"},
        {{}, std::nullopt, "external gsi-agent requires GSI_AGENT_LOCAL_API_TOKEN with at least 32 characters"},
        // A Base64 token and one with an inner space cannot travel as a WebSocket subprotocol.
        {{{"GSI_AGENT_LOCAL_API_TOKEN", "dGhpcyBpcyBhIGxvbmcgdG9rZW4gdGhhdCBpcw/+"}},
         std::nullopt,
         std::string(kExternalTokenCharactersText)},
        {{{"GSI_AGENT_LOCAL_API_TOKEN", token32 + " x"}}, std::nullopt, std::string(kExternalTokenCharactersText)},
        {{{"GSI_AGENT_LOCAL_API_TOKEN", token32 + "\xc3\xa9"}},
         std::nullopt,
         std::string(kExternalTokenCharactersText)},
        {{{"GSI_AGENT_LOCAL_API_TOKEN", "A-z0.9_~!#$%&'*+^`|" + token32}},
         AgentCredentials{"http://127.0.0.1:3000", "A-z0.9_~!#$%&'*+^`|" + token32, ""},
         ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        MapEnv env(c.vars);
        // The data folder is named although it should not be used, so that one made by mistake
        // would turn up where the last check looks.
        env.set("MORVASH_GSI_AGENT_MANAGED", "docker").set("GSI_AGENT_DATA_DIR", (dir.path() / "data").string());
        auto config = primary_configuration(env, HostPaths{});
        if (c.credentials) {
            ASSERT_TRUE(config.ok()) << config.error();
            EXPECT_EQ(config->credentials, *c.credentials);
            // The external agent listens on the port itself, so binding it here would get in its
            // way.
            EXPECT_FALSE(config->reserved.has_value());
        } else {
            ASSERT_FALSE(config.ok());
            EXPECT_EQ(config.error(), c.error);
        }
        EXPECT_FALSE(fs::exists(dir.path() / "data")) << "an external agent needs no data folder";
    }
}

// A stored data folder plays no part: the endpoint comes from the variable if it is valid, "+4100"
// becoming 4100, and otherwise gets port 1.
TEST(AgentExternal, FallbackKeepsOnlyAValidEndpointAndMakesAFreshToken) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::string endpoint;
    };
    const Case cases[] = {
        {{{"GSI_AGENT_ENDPOINT", "http://localhost:3000"}}, "http://127.0.0.1:1"},
        {{{"GSI_AGENT_ENDPOINT", "http://127.0.0.1:+4100"}}, "http://127.0.0.1:4100"},
        {{}, "http://127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        MapEnv env(c.vars);
        // Too short for an external token, so the primary configuration fails in each case, also
        // in the one with a valid endpoint.
        env.set("MORVASH_GSI_AGENT_MANAGED", "no").set("GSI_AGENT_LOCAL_API_TOKEN", "short-token");
        FakeClock clock;
        auto agent = ManagedAgent::build(env, clock, HostPaths{});
        ASSERT_TRUE(agent.ok()) << agent.error();
        EXPECT_EQ((*agent)->credentials().endpoint, c.endpoint);
        EXPECT_EQ((*agent)->credentials().local_api_token.size(), 64u);
        // The rejected token must not reach the credentials; a generated one of 64 characters
        // stands there instead.
        EXPECT_NE((*agent)->credentials().local_api_token, "short-token");
        EXPECT_EQ((*agent)->credentials().gsi_auth_token, "");
        auto status = (*agent)->lifecycle_status();
        ASSERT_TRUE(status.ok());
        EXPECT_FALSE(status->managed);
        EXPECT_EQ(status->record.error, "agent_initialization_failed");
    }
}

// Builds a small workspace: a package.json at the root, another in apps/gsi-agent, and an
// executable path two folders down in target/bin. No file is created at that path, as the walk
// needs just its location.
class AgentWorkspaceTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "ws";
        fs::create_directories(root / "apps" / "gsi-agent");
        fs::create_directories(root / "target" / "bin");
        write(root / "package.json", "{}");
        write(root / "apps" / "gsi-agent" / "package.json", "{}");
        // Sets the folder modes outright, because a umask that leaves group write on would make
        // the walk refuse the tree before a test has changed anything.
        for (const fs::path& p :
             {root, root / "apps", root / "apps" / "gsi-agent", root / "target", root / "target" / "bin"})
            fs::permissions(p, fs::perms(0755));
        paths.executable = root / "target" / "bin" / "quellix";
    }

    TempDir dir;
    fs::path root;
    HostPaths paths;
};

// The walk starts in target/bin and passes target before it reaches the root.
TEST_F(AgentWorkspaceTree, WalkFindsTheNearestWorkspaceAboveTheExecutable) {
    EXPECT_EQ(find_workspace_root(MapEnv(), paths), root);
}

// Loosens one path at a time, folders and package.json files alike, so each refusal can be put
// down to that path.
TEST_F(AgentWorkspaceTree, WalkRefusesAWorkspaceThatOthersCanChange) {
    const fs::path shared_paths[] = {root, root / "apps", root / "apps" / "gsi-agent", root / "package.json",
                                     root / "apps" / "gsi-agent" / "package.json"};
    for (const auto& p : shared_paths) {
        const auto before = fs::status(p).permissions();
        fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
        EXPECT_EQ(find_workspace_root(MapEnv(), paths), std::nullopt) << p;
        fs::permissions(p, fs::perms::others_write, fs::perm_options::add);
        // Takes the group bit away again so that the write bit for others is tested by itself.
        fs::permissions(p, fs::perms::group_write, fs::perm_options::remove);
        EXPECT_EQ(find_workspace_root(MapEnv(), paths), std::nullopt) << p;
        // Restored before the next round; otherwise the earlier path would explain the later
        // refusals.
        fs::permissions(p, before);
    }
    // A folder above that others may write to without the sticky bit could swap the workspace out.
    fs::permissions(dir.path(), fs::perms(0777));
    EXPECT_EQ(find_workspace_root(MapEnv(), paths), std::nullopt);
    // In a sticky folder others can add entries but cannot rename or delete those they do not own,
    // so the workspace cannot be exchanged and is found again.
    fs::permissions(dir.path(), fs::perms(01777));
    EXPECT_EQ(find_workspace_root(MapEnv(), paths), root);
}

// A root with mode 0777 is accepted here although the walk would refuse it. The folder must still
// exist: the second environment names a missing one and gets nothing.
TEST_F(AgentWorkspaceTree, AWorkspaceNamedByTheUserIsTakenAsItIs) {
    fs::permissions(root, fs::perms(0777));
    MapEnv env{{{"MORVASH_WORKSPACE_ROOT", root.string()}}};
    EXPECT_EQ(find_workspace_root(env, HostPaths{}), root);
    MapEnv elsewhere{{{"MORVASH_WORKSPACE_ROOT", (dir.path() / "none").string()}}};
    EXPECT_EQ(find_workspace_root(elsewhere, HostPaths{}), std::nullopt);
}

// The root's own package.json is still there, so that file alone does not make a workspace.
// Without an executable path the walk has no place to start and also gives nothing.
TEST_F(AgentWorkspaceTree, WithoutAgentSourcesThereIsNoWorkspace) {
    fs::remove_all(root / "apps");
    EXPECT_EQ(find_workspace_root(MapEnv(), paths), std::nullopt);
    EXPECT_EQ(find_workspace_root(MapEnv(), HostPaths{}), std::nullopt);
}

}  // namespace
}  // namespace quellix::agent
