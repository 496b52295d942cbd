/*
 * Exercises the JSON marker that ties a needed Dota restart to one running process, and the
 * decision that reads, rewrites or deletes it. The first tests turn a marker into text and back
 * and compare paths. The decision tests put a configuration file and a marker into a temporary
 * folder, call dota_restart_required with or without a process identity, and then check both the
 * answer and what is left on disk. In the decision table the process start and the file time are
 * both derived from kDotaStart, so the real clock has no say in the result.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../dota_test_support.h"
#include "../file_shapes.h"
#include "dota/restart_marker.h"
#include "platform/files.h"
#include "support/digest.h"

namespace quellix::dota {
namespace {

using test::TempDir;

// As long as a SHA-256 digest in hex, 64 digits, but not the digest of "the config", so the
// decision table can also use it as the digest of some other content.
const std::string kSha = std::string(64, 'a');

std::string marker_json(const std::string& body) { return "{" + body + "}"; }

// Holds the same values as kMarker, so the two have to be changed together. RefusedForms edits
// this text by searching for pieces of it, which means that spacing and key spelling matter here
// too.
const std::string kFields =
    "\"version\":1,\"pid\":4242,\"processCreationTime100ns\":133800000000000000,"
    "\"executablePath\":\"/T/inst/game/bin/win64/dota2.exe\",\"configPath\":\"/T/x.cfg\",\"configSha256\":\"" +
    kSha + "\"";

// What the texts in AcceptedForms must parse to, field by field in the order version, pid,
// creation time, executable, configuration path, digest.
const DotaRestartMarker kMarker{1, 4242, 133800000000000000u, "/T/inst/game/bin/win64/dota2.exe", "/T/x.cfg", kSha};

TEST(DotaRestartMarkerFile, WrittenCompactInKeyOrder) {
    DotaRestartMarker marker{1, 4242, 133800000000000000u, "C:\\Games\\dota2.exe", "/T/Дота/x.cfg", "abc"};
    EXPECT_EQ(restart_marker_text(marker),
              "{\"version\":1,\"pid\":4242,\"processCreationTime100ns\":133800000000000000,"
              "\"executablePath\":\"C:\\\\Games\\\\dota2.exe\",\"configPath\":\"/T/Дота/x.cfg\","
              "\"configSha256\":\"abc\"}");
    auto back = parse_restart_marker(restart_marker_text(marker));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), marker);
}

TEST(DotaRestartMarkerFile, AcceptedForms) {
    // Three spellings of one marker: the keys in reverse order, unknown keys mixed in with white
    // space around the object, and an array that gives the values by position. The nested "pid"
    // keys inside "extra" must count neither as the marker's pid nor as duplicates of it.
    const char* texts[] = {
        "{\"configSha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"configPath\":\"/T/"
        "x.cfg\","
        "\"executablePath\":\"/T/inst/game/bin/win64/dota2.exe\",\"processCreationTime100ns\":133800000000000000,"
        "\"pid\":4242,\"version\":1}",
        // Other keys are skipped, repeated or not, whatever they hold.
        (" {\"note\":1,\"version\":1,\"note\":[2],\"extra\":{\"pid\":1,\"pid\":2},\"pid\":4242,"
         "\"processCreationTime100ns\":133800000000000000,\"executablePath\":\"/T/inst/game/bin/win64/dota2.exe\","
         "\"configPath\":\"/T/"
         "x.cfg\",\"configSha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}"
         " \r\n\t"),
        "[1,4242,133800000000000000,\"/T/inst/game/bin/win64/dota2.exe\",\"/T/x.cfg\","
        "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"]",
    };
    for (const char* text : texts) {
        auto marker = parse_restart_marker(text);
        ASSERT_TRUE(marker.ok()) << text << ": " << marker.error();
        EXPECT_EQ(marker.value(), kMarker) << text;
    }
}

TEST(DotaRestartMarkerFile, RefusedForms) {
    // Swaps the first occurrence of a piece for another, so "4242" hits the pid. A piece that is
    // not in the text makes find return npos and replace throw std::out_of_range, so a stale case
    // fails loudly instead of testing an unchanged marker.
    auto with = [](const std::string& from, const std::string& to) {
        std::string text = marker_json(kFields);
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The numeric cases sit just past a limit: 4294967296 is 2^32, one more than a 32-bit pid can
    // hold, 256 is one more than fits in eight bits, and 18446744073709551616 is 2^64. The pid
    // 4242.0 is refused although its value is whole, because it is written as a fraction.
    struct Case {
        std::string text;
        std::string error;  // a part of the description
    } cases[] = {
        {with("\"pid\":4242", "\"pid\":4242,\"pid\":4243"), "duplicate field `pid`"},
        {with(",\"configSha256\":\"" + kSha + "\"", ""), "missing field `configSha256`"},
        {with("4242", "4242.0"), "`pid`"},
        {with("4242", "-1"), "`pid`"},
        {with("4242", "4294967296"), "`pid`"},
        {with("\"version\":1", "\"version\":256"), "`version`"},
        {with("133800000000000000", "18446744073709551616"), "`processCreationTime100ns`"},
        {with("\"/T/x.cfg\"", "7"), "`configPath`"},
        {marker_json(kFields) + "x", "parse error"},
        {marker_json(kFields) + marker_json(kFields), "parse error"},
        {"\xEF\xBB\xBF" + marker_json(kFields), "byte order mark"},
        {"[1,4242,133800000000000000,\"/a\",\"/b\"]", "invalid length 5"},
        {"\"version\"", "invalid type"},
        {"", "parse error"},
    };
    for (const auto& c : cases) {
        auto marker = parse_restart_marker(c.text);
        ASSERT_FALSE(marker.ok()) << c.text;
        // Searches for a part because the full description may say more around it. For the wrong
        // numbers and the wrong type the part is just the field name in backquotes, so the message
        // has to tell which field was at fault.
        EXPECT_NE(marker.error().find(c.error), std::string::npos) << c.text << " -> " << marker.error();
    }
}

// Folding stops at ASCII letters. Slash and backslash stay different, a Cyrillic capital differs
// from its small letter, and a trailing slash counts.
TEST(DotaRestartMarkerFile, PathsEqualIgnoringAsciiCaseOnly) {
    EXPECT_TRUE(paths_equal_ignore_case("C:\\Games\\DOTA2.exe", "c:\\games\\dota2.EXE"));
    EXPECT_FALSE(paths_equal_ignore_case("C:\\Games\\dota2.exe", "C:/Games/dota2.exe"));
    EXPECT_FALSE(paths_equal_ignore_case("/T/Дота", "/T/дота"));
    EXPECT_FALSE(paths_equal_ignore_case("/T/a/", "/T/a"));
}

// Seconds since 1970. File times use it directly, while the process identity needs it converted to
// 100 ns steps since 1601.
constexpr std::int64_t kDotaStart = 1'700'000'000;

// What must be found at the marker's path after the call. The value names_running means a file
// whose text equals, byte for byte, the marker built for the running process and the present
// configuration.
enum class After { absent, unchanged, names_running };

// One row of the decision table. A row that expects After::unchanged must carry a marker text,
// since the check dereferences it to compare.
struct Decision {
    const char* name;
    bool running;
    std::int64_t config_mtime;
    std::optional<std::string> marker;       // text before; "{running}" stands for a marker of the running process
    std::variant<bool, std::string> answer;  // the answer, or the start of the error text
    After after;
};

TEST(DotaRestartMarkerDecision, Table) {
    TempDir t;
    const std::string config = t / "cfg/gamestate_integration_morvash.cfg";
    // The creation time is the same instant as kDotaStart in the other unit, which is what makes
    // the file times one second later and ten seconds earlier land on either side of the start.
    const DotaProcessIdentity dota{4242, test::to_100ns_since_1601(kDotaStart), t / "inst/game/bin/win64/dota2.exe"};
    const std::string digest = sha256_hex("the config");
    // Built with the code under test, so a rewritten marker can be compared as a whole text. The
    // exact layout of that text is pinned down by WrittenCompactInKeyOrder.
    const std::string running_marker = restart_marker_text(build_restart_marker(dota, config, digest));
    // Writes a marker by hand so that single fields can differ from the running process. The paths
    // go in without escaping, which works for these POSIX paths but would give broken JSON for one
    // with a backslash or a quote.
    auto marker_of = [&](std::uint32_t pid, std::uint64_t created, const std::string& exe, const std::string& path,
                         const std::string& sha, const std::string& extra = "") {
        return "{\"version\":1,\"pid\":" + std::to_string(pid) +
               ",\"processCreationTime100ns\":" + std::to_string(created) + ",\"executablePath\":\"" + exe +
               "\",\"configPath\":\"" + path + "\",\"configSha256\":\"" + sha + "\"" + extra + "}";
    };
    std::string upper_exe = dota.executable_path;
    upper_exe.replace(upper_exe.find("dota2.exe"), 9, "DOTA2.EXE");
    std::string upper_config = config;
    upper_config.replace(upper_config.find("morvash"), 7, "MORVASH");

    const std::int64_t newer = kDotaStart + 1, older = kDotaStart - 10;
    // The rows follow one line of reasoning. Without a process the marker goes, even an unreadable
    // one, and the answer is false. A marker of this process gives true even for an old file, and
    // is rewritten if the digest differs. A marker of another process counts as none, so the file
    // time decides: start + 1 gives true and a new marker, start - 10 gives false and no marker. A
    // marker that cannot be understood is an error and stays as it was.
    Decision cases[] = {
        {"not running, a marker: deleted", false, newer, running_marker, false, After::absent},
        {"not running, an invalid marker: deleted unread", false, newer, "{", false, After::absent},
        {"not running, no marker", false, newer, std::nullopt, false, After::absent},
        {"running, no marker, file written after the start", true, newer, std::nullopt, true, After::names_running},
        {"running, no marker, file older than the start", true, older, std::nullopt, false, After::absent},
        {"marker of this process and this content", true, older, running_marker, true, After::unchanged},
        {"marker of this process, another digest", true, older,
         marker_of(dota.pid, dota.creation_time_100ns, dota.executable_path, config, kSha), true, After::names_running},
        {"marker of this process, executable differs in case", true, older,
         marker_of(dota.pid, dota.creation_time_100ns, upper_exe, config, digest), true, After::unchanged},
        {"marker of this process, config path differs in case", true, older,
         marker_of(dota.pid, dota.creation_time_100ns, dota.executable_path, upper_config, digest), true,
         After::unchanged},
        {"marker of this process with an extra key, another digest", true, older,
         marker_of(dota.pid, dota.creation_time_100ns, dota.executable_path, config, kSha, ",\"x\":1"), true,
         After::names_running},
        {"marker of an earlier process, file older", true, older,
         marker_of(17, dota.creation_time_100ns - 1, dota.executable_path, config, digest), false, After::absent},
        {"marker of the same pid started earlier, file older", true, older,
         marker_of(dota.pid, dota.creation_time_100ns - 1, dota.executable_path, config, digest), false, After::absent},
        {"marker of an earlier process, file newer", true, newer,
         marker_of(17, dota.creation_time_100ns - 1, dota.executable_path, config, digest), true, After::names_running},
        {"version 2", true, newer,
         "{\"version\":2,\"pid\":1,\"processCreationTime100ns\":1,\"executablePath\":\"a\",\"configPath\":\"b\","
         "\"configSha256\":\"c\"}",
         std::string("unsupported Dota restart marker version 2"), After::unchanged},
        {"no configSha256", true, newer,
         "{\"version\":1,\"pid\":1,\"processCreationTime100ns\":1,\"executablePath\":\"a\",\"configPath\":\"b\"}",
         std::string("invalid Dota restart marker: "), After::unchanged},
        {"not UTF-8", true, newer, std::string("{\"version\":1,\"pid\":\"\xFF\"}"),
         std::string("failed to read Dota restart marker: stream did not contain valid UTF-8"), After::unchanged},
    };

    MapEnv env;
    test::FakeProcessSource processes;
    DotaSystem system{env, PathStyle::posix, real_files(), processes, {}};
    for (const auto& c : cases) {
        const std::filesystem::path data = t.path() / "data";
        // Clears what the previous row left behind; a surviving marker would decide the next row.
        // The configuration file lies outside this folder and is written anew below.
        std::filesystem::remove_all(data);
        test::write_file(config, "the config");
        // Has to follow the write, which would otherwise stamp the file with the current time and
        // make the "older" rows look newer than the process.
        test::set_mtime(config, c.config_mtime);
        const std::string marker_file = restart_marker_path(data);
        if (c.marker) test::write_file(marker_file, *c.marker);

        // The process is handed in as an argument, and std::nullopt stands for a Dota that is not
        // running.
        auto answer = dota_restart_required(system, data, config, c.running ? std::optional(dota) : std::nullopt);
        if (auto* expected = std::get_if<bool>(&c.answer)) {
            ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
            EXPECT_EQ(answer.value(), *expected) << c.name;
        } else {
            ASSERT_FALSE(answer.ok()) << c.name;
            // A search backwards that may start only at position 0 succeeds just when the text
            // begins with the expected part, so the parser's own details may follow it.
            EXPECT_EQ(answer.error().rfind(std::get<std::string>(c.answer), 0), 0u) << c.name << ": " << answer.error();
        }
        switch (c.after) {
            case After::absent: EXPECT_FALSE(std::filesystem::exists(marker_file)) << c.name; break;
            case After::unchanged: EXPECT_EQ(test::read_file(marker_file), *c.marker) << c.name; break;
            case After::names_running: EXPECT_EQ(test::read_file(marker_file), running_marker) << c.name; break;
        }
    }
}

TEST(DotaRestartMarkerDecision, FailuresAroundTheFiles) {
    TempDir t;
    MapEnv env;
    test::FakeProcessSource processes;
    DotaSystem system{env, PathStyle::posix, real_files(), processes, {}};
    const std::string config = t / "gamestate_integration_morvash.cfg";
    const DotaProcessIdentity dota{4242, test::to_100ns_since_1601(kDotaStart), "/T/game/bin/win64/dota2.exe"};

    // Dota is passed as running but the configuration file does not exist yet. The system's error
    // comes through without a prefix, unlike the marker's errors below.
    auto missing = dota_restart_required(system, t.path(), config, dota);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    test::write_file(config, "x");
    // A folder in the marker's place makes both paths fail: it cannot be read as a regular file,
    // and unlinking it gives error 21.
    std::filesystem::create_directories(restart_marker_path(t.path()));
    auto unreadable = dota_restart_required(system, t.path(), config, dota);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(),
              "failed to read Dota restart marker: " + restart_marker_path(t.path()) + " is not a regular file");
    // Without a process the decision goes straight to removing the marker, so this reports a
    // failed removal and not a failed read.
    auto undeletable = dota_restart_required(system, t.path(), config, std::nullopt);
    ASSERT_FALSE(undeletable.ok());
    EXPECT_EQ(undeletable.error(), "failed to remove Dota restart marker: Is a directory (os error 21)");
}

// Neither the configuration file nor the marker can hold up or flood the decision, whatever stands in
// their place.
TEST(DotaRestartMarkerDecision, FilesThatAreNoSmallRegularFilesFailAtOnce) {
    const DotaProcessIdentity dota{4242, test::to_100ns_since_1601(kDotaStart), "/T/game/bin/win64/dota2.exe"};
    for (const auto& shape : test_support::hostile_file_shapes()) {
        SCOPED_TRACE(shape.what);
        TempDir t;
        MapEnv env;
        test::FakeProcessSource processes;
        DotaSystem system{env, PathStyle::posix, real_files(), processes, {}};
        const std::string config = t / "gamestate_integration_morvash.cfg";
        // The configuration file gets the bad shape first, while no marker exists, so the error
        // can come only from the configuration.
        shape.make(config);
        auto bad_config = dota_restart_required(system, t.path(), config, dota);
        ASSERT_FALSE(bad_config.ok());
        // The two files have separate size limits, which the refusal text depends on: 16 * 1024 =
        // 16384 bytes for the configuration and 64 * 1024 = 65536 for the marker.
        EXPECT_EQ(bad_config.error(), shape.refusal(config, 16 * 1024));

        // Taken away before the write, so that a new regular file is created instead of opening
        // whatever stands there.
        std::filesystem::remove(config);
        test::write_file(config, "x");
        const std::string marker = restart_marker_path(t.path());
        shape.make(marker);
        auto bad_marker = dota_restart_required(system, t.path(), config, dota);
        ASSERT_FALSE(bad_marker.ok());
        EXPECT_EQ(bad_marker.error(), "failed to read Dota restart marker: " + shape.refusal(marker, 64 * 1024));
    }
}

// A marker that does not exist needs no removing, also on a read-only file system, which refuses every
// unlink before it looks for the name. Run in a child with a mount namespace of its own.
TEST(DotaRestartMarkerDecision, NoMarkerInAReadOnlyDataFolderIsNothingToRemove) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a read-only mount";
    TempDir t;
    MapEnv env;
    test::FakeProcessSource processes;
    DotaSystem system{env, PathStyle::posix, real_files(), processes, {}};
    const std::string config = t / "gamestate_integration_morvash.cfg";
    test::write_file(config, "x");
    const std::filesystem::path data = t.path() / "data";
    std::filesystem::create_directory(data);
    // Has to be created before the folder becomes read-only. It is the file that the child later
    // tries to remove in vain.
    test::write_file(data / "stays", "x");
    // The child reports through its exit status, because a failed expectation there would be
    // recorded in its own copy of the memory and be lost to the parent.
    enum : int { kPassed = 0, kNoMount = 2, kRemoveFailed = 3, kDecisionFailed = 4, kExistingRemoved = 5 };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Each way out of this branch is _exit. Returning would run the destructors of the parent's
    // objects, the temporary folder among them, and go on with the remaining tests in a second
    // process.
    if (child == 0) {
        // The order matters. A new mount namespace comes first, then the mounts are made private
        // so that nothing spreads back to the parent. The folder is bound onto itself to become a
        // mount of its own, and only that mount is turned read-only.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::_exit(kNoMount);
        }
        if (!remove_restart_marker(data).ok()) ::_exit(kRemoveFailed);
        auto decided = dota_restart_required(system, data, config, std::nullopt);
        // Both an error and an answer of true count as failures: with no process running, no
        // restart can be needed.
        if (!decided.ok() || decided.value()) ::_exit(kDecisionFailed);
        // A file that is there is still an error to remove.
        if (platform::remove_file(data / "stays").ok()) ::_exit(kExistingRemoved);
        ::_exit(kPassed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child that was killed by a signal from one that chose its status, before WEXITSTATUS
    // is used.
    ASSERT_TRUE(WIFEXITED(status));
    // Root inside a container may still be denied mounts, so that outcome skips the test instead
    // of failing it.
    if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "no read-only mount here";
    EXPECT_EQ(WEXITSTATUS(status), kPassed);
}

}  // namespace
}  // namespace quellix::dota
