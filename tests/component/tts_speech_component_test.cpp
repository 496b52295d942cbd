#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "../eventually.h"
#include "platform/process.h"
#include "support/env.h"
#include "tts/speech_control.h"
#include "tts/speech_runner.h"
#include "tts/speech_script.h"

namespace quellix::tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::process_gone;

// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A part counts once its closing zero byte is found, so "a\0\0" gives "a" and an empty argument,
// while bytes after the last zero are dropped.
std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (std::size_t end; (end = bytes.find('\0', begin)) != std::string::npos; begin = end + 1) {
        parts.push_back(bytes.substr(begin, end - begin));
    }
    return parts;
}

// Quellix's own speech files (the private folder and the script in it) anywhere under `dir`. Other programs
// keep folders of their own in the temporary folder too: espeak-ng's audio library makes one there when the
// session has no runtime folder.
std::vector<std::string> speech_files_under(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // rfind with position 0 can match at the start of the name alone, which makes it a prefix
        // test.
        if (entry.path().filename().string().rfind("morvash-tts", 0) == 0) found.push_back(entry.path().string());
    }
    return found;
}

// A private tree per test: a bin folder with the stand-in espeak-ng first on the search path, a temporary
// folder for the scripts, the folder where the stand-in records its calls, and a home and session of its own
// for the real engine.
class SpeechRig : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so it needs a string of its own
        // that can be changed.
        std::string pattern = (fs::temp_directory_path() / "quellix-tts-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (auto sub : {"bin", "tmp", "calls", "home", "run"}) fs::create_directory(root_ / sub);
        fs::permissions(root_ / "run", fs::perms::owner_all);
        fs::copy_file(QUELLIX_FAKE_ESPEAK, root_ / "bin" / "espeak-ng");
        fs::permissions(root_ / "bin" / "espeak-ng", fs::perms::owner_all);
        env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
        env_.set("TMPDIR", (root_ / "tmp").string());
        env_.set("FAKE_ESPEAK_DIR", (root_ / "calls").string());
        env_.set("LC_ALL", "C");
        env_.set("HOME", (root_ / "home").string());
        env_.set("XDG_CONFIG_HOME", (root_ / "home" / ".config").string());
        env_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
        // A speech that meets a block answers ok but starts nothing, so this has to come before a
        // test speaks.
        state_.clear_block(SpeechBlock::lifecycle);
    }
    void TearDown() override {
        // The look for leftovers comes before the tree is removed, as the removal would hide them.
        // It runs after each test, including those in which the speech failed or was cut short.
        EXPECT_EQ(speech_files_under(root_ / "tmp"), std::vector<std::string>{}) << "a speech script was left behind";
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    Result<void> speak(std::string_view text, std::optional<std::int32_t> rate = std::nullopt,
                       std::optional<std::uint32_t> volume = std::nullopt,
                       std::optional<std::string> voice = std::nullopt) {
        // Takes the speech in and plays it on this thread in one go, so the answer is there when
        // the call returns.
        return speak_text(state_, text, rate, volume, std::move(voice))();
    }

    // The arguments of every speaking call so far.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> found;
        for (const auto& entry : fs::directory_iterator(root_ / "calls")) {
            auto name = entry.path().filename().string();
            // Names with ".part" are passed over, and so is slow.pid, which lies in the same
            // folder. A directory is listed in no fixed order, so a test that expects several
            // calls sorts them.
            if (name.rfind("call.", 0) == 0 && name.find(".part") == std::string::npos) {
                found.push_back(split_nul(read(entry.path())));
            }
        }
        return found;
    }

    // The pid of the slow stand-in, once it "speaks".
    pid_t wait_for_slow_speech() {
        fs::path file = root_ / "calls" / "slow.pid";
        if (test_support::eventually([&] { return fs::exists(file); }, 5s, 5ms)) {
            return static_cast<pid_t>(std::stol(read(file)));
        }
        ADD_FAILURE() << "the slow speech never started";
        return 0;
    }

    fs::path root_;
    MapEnv env_;
    RealClock clock_;
    // Declared after env_ and clock_ because the runner is built on both: members are created in
    // this order and destroyed in reverse. Tests change env_ later and expect the next speech to
    // see it, so the object must stay in place.
    SpeechState state_{clock_, native_speech_runner(env_, clock_, ::getpid())};
};

TEST_F(SpeechRig, SpeaksTheTextWithARussianVoice) {
    const std::string text = "Внимание: рошан жив, it's time";
    auto spoken = speak("  " + text + "\n");
    ASSERT_TRUE(spoken.ok()) << spoken.error();
    auto all = calls();
    ASSERT_EQ(all.size(), 1u);
    // Without a rate or volume the speed is 175 and the amplitude 90. The outer spaces and the
    // line break are gone, and the text is a single argument after "--".
    EXPECT_EQ(all[0], (std::vector<std::string>{"-b", "1", "-v", "zle/ru", "-s", "175", "-a", "90", "--", text}));
}

// Volume 150 comes out as 100, while 40 and 0 pass unchanged; rates 25 and -25 give 450 and 80. A
// voice that matches nothing, an empty one and a lone backslash fall back to zle/ru instead of
// failing the speech.
TEST_F(SpeechRig, VoiceRateAndVolumeChoice) {
    struct Case {
        std::optional<std::string> voice;
        std::optional<std::int32_t> rate;
        std::optional<std::uint32_t> volume;
        std::string file;
        std::string speed;
        std::string amplitude;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "zle/ru", "175", "90"},
        {"ru-RU", 2, 150u, "zle/ru", "218", "100"},
        {"female", -25, 0u, "my/irina", "80", "0"},
        {"Male", 25, 40u, "zle/ru", "450", "40"},
        {"IRINA", std::nullopt, std::nullopt, "my/irina", "175", "90"},
        {"latvia", std::nullopt, std::nullopt, "zle/ru-LV", "175", "90"},
        {"no such voice", std::nullopt, std::nullopt, "zle/ru", "175", "90"},
        {"", std::nullopt, std::nullopt, "zle/ru", "175", "90"},
        {"\\", std::nullopt, std::nullopt, "zle/ru", "175", "90"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice.value_or("(none)"));
        // The records of the row before are removed, so the single call counted below belongs to
        // this row.
        for (const auto& entry : fs::directory_iterator(root_ / "calls")) fs::remove(entry.path());
        auto spoken = speak("текст", c.rate, c.volume, c.voice);
        ASSERT_TRUE(spoken.ok()) << spoken.error();
        auto all = calls();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0],
                  (std::vector<std::string>{"-b", "1", "-v", c.file, "-s", c.speed, "-a", c.amplitude, "--", "текст"}));
    }
}

TEST_F(SpeechRig, EngineFailuresBecomeTheirMessages) {
    // A search path with sh and awk, but no espeak-ng.
    fs::path bare = root_ / "bare";
    // This folder replaces the whole search path in its row; with /usr/bin still on it, an
    // installed espeak-ng would be found and the case would test nothing.
    fs::create_directory(bare);
    fs::create_symlink("/bin/sh", bare / "sh");
    fs::create_symlink("/usr/bin/awk", bare / "awk");
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string error;
    } cases[] = {
        {"no voice at all", {{"FAKE_ESPEAK_VOICES", "none"}}, std::string(kEspeakNoVoiceMessage)},
        {"no Russian voice", {{"FAKE_ESPEAK_VOICES", "english"}}, std::string(kEspeakNoRussianVoiceMessage)},
        {"no espeak-ng", {{"PATH", bare.string()}}, std::string(kEspeakNoVoiceMessage)},
        {"speaking fails silently", {{"FAKE_ESPEAK_EXIT", "5"}}, std::string(kEspeakSpeechErrorMessage)},
        {"speaking fails with a message",
         {{"FAKE_ESPEAK_EXIT", "3"}, {"FAKE_ESPEAK_STDERR", "  no audio device\n"}},
         std::string(kEspeakSpeechErrorMessage)},
        {"a message but success", {{"FAKE_ESPEAK_STDERR", "ALSA lib: cannot open device\n"}}, ""},
    };
    auto base = env_.all();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from the saved variables keeps one row's failure switches out of the next. The
        // assignment changes the map in place, so the runner goes on using the same object.
        env_ = MapEnv(base);
        for (const auto& [name, value] : c.env) env_.set(name, value);
        auto spoken = speak("текст");
        // An empty error stands for success: text on standard error alone does not fail a speech
        // when the engine exits with 0.
        if (c.error.empty()) {
            EXPECT_TRUE(spoken.ok()) << spoken.error();
        } else {
            ASSERT_FALSE(spoken.ok());
            EXPECT_EQ(spoken.error(), c.error);
            EXPECT_EQ(spoken.error().find("Windows"), std::string::npos) << "a Linux user is sent to Windows";
        }
    }
}

// The script's own output decides: a shell error that reaches standard error is passed on trimmed.
TEST_F(SpeechRig, AnUnmarkedFailureAnswersItsStandardError) {
    fs::path sh = root_ / "fake-sh";
    fs::create_directory(sh);
    // This sh ignores the script it is given, so none of the script's own error marks appear and
    // the raw standard error is all there is to answer with.
    std::ofstream(sh / "sh") << "#!/bin/sh\nprintf '  engine exploded \\n' >&2\nexit 7\n";
    fs::permissions(sh / "sh", fs::perms::owner_all);
    env_.set("PATH", sh.string() + ":/usr/bin:/bin");
    auto spoken = speak("текст");
    ASSERT_FALSE(spoken.ok());
    EXPECT_EQ(spoken.error(), "engine exploded");
}

TEST_F(SpeechRig, ALargeOutputDoesNotStallTheSpeech) {
    fs::path sh = root_ / "fake-sh";
    fs::create_directory(sh);
    // 300000 bytes are more than a pipe holds by default, so this sh can finish only if the runner
    // keeps reading while it waits for the exit.
    std::ofstream(sh / "sh") << "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' 'y' >&2\nexit 1\n";
    fs::permissions(sh / "sh", fs::perms::owner_all);
    env_.set("PATH", sh.string() + ":/usr/bin:/bin");
    auto started = std::chrono::steady_clock::now();
    auto spoken = speak("текст");
    // A stalled one would run into its time limit, and answer that instead of the output.
    EXPECT_LT(std::chrono::steady_clock::now() - started, speech_time_limit("текст"));
    ASSERT_FALSE(spoken.ok());
    // Of the 300000 bytes the answer keeps the first 65536, so a noisy failure cannot grow the
    // message without bound.
    EXPECT_EQ(spoken.error(), std::string(64 * 1024, 'y'));
}

TEST_F(SpeechRig, TheTextCannotChangeWhatTheScriptDoes) {
    // Three files that must not appear: p1 would be made by breaking out of the single quotes, p2
    // by $( ) and p3 by backticks. The voice name tries the p1 way too.
    const fs::path p1 = root_ / "p1", p2 = root_ / "p2", p3 = root_ / "p3";
    const std::string text = "-v en x'; touch " + p1.string() + "; ' $(touch " + p2.string() + ") `touch " +
                             p3.string() + "` ‘q’ \\ \" -m --help <audio src=\"/etc/passwd\"/>\nline2 $HOME";
    // The same text but for the line break, which becomes a space; $HOME stays as written.
    const std::string expected = "-v en x'; touch " + p1.string() + "; ' $(touch " + p2.string() + ") `touch " +
                                 p3.string() + "` ‘q’ \\ \" -m --help <audio src=\"/etc/passwd\"/> line2 $HOME";
    auto spoken = speak(text, std::nullopt, std::nullopt, std::string("'; touch " + p1.string() + "; '"));
    ASSERT_TRUE(spoken.ok()) << spoken.error();
    auto all = calls();
    ASSERT_EQ(all.size(), 1u);
    const auto& argv = all[0];
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv.back(), expected);
    // With "--" right before the text, the words -v, -m and --help inside it cannot be read as
    // options.
    EXPECT_EQ(argv[argv.size() - 2], "--");
    // espeak-ng reads markup when given -m, so its absence keeps the <audio> tag plain text that
    // opens no file.
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-m"), 0);
    for (const auto& p : {p1, p2, p3}) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(SpeechRig, CancelEndsTheSpeakingProcessAtOnce) {
    env_.set("FAKE_ESPEAK_SLOW", "долго");
    // Starts as a failure, so a job that gives no answer cannot pass for a success.
    Result<void> answer = err("not answered");
    std::chrono::steady_clock::time_point answered;
    // The capture calls speak_text on the test's thread, so the speech is taken in before the
    // worker starts; the worker just plays it.
    std::thread worker([&, job = speak_text(state_, "долго", std::nullopt, std::nullopt, std::nullopt)] {
        answer = job();
        answered = std::chrono::steady_clock::now();
    });
    pid_t engine = wait_for_slow_speech();
    auto cancelled = std::chrono::steady_clock::now();
    cancel_speech(state_);
    // The join comes before the two shared variables are read, as the worker writes them without a
    // lock.
    worker.join();
    // Being cancelled is a normal end for a speech, not an error to show.
    EXPECT_TRUE(answer.ok()) << answer.error();
    // Against the 30 s the speech would go on for; the rest is how quickly a loaded machine lets it end.
    EXPECT_LT(answered - cancelled, 5s);
    // The pid is that of the engine, a process below the shell, so ending the shell alone would
    // not be enough.
    EXPECT_TRUE(process_gone(engine));
    // The next speech plays normally.
    EXPECT_TRUE(speak("снова").ok());
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(SpeechRig, ANewerSpeechEndsTheRunningOne) {
    env_.set("FAKE_ESPEAK_SLOW", "первая");
    Result<void> first = err("not answered");
    std::thread a([&, job = speak_text(state_, "первая", std::nullopt, std::nullopt, std::nullopt)] { first = job(); });
    pid_t engine = wait_for_slow_speech();
    // Taking in the second speech is what ends the first. Its job has not run yet when the join
    // returns, so the end cannot come from the second one playing.
    auto second = speak_text(state_, "вторая", std::nullopt, std::nullopt, std::nullopt);
    a.join();
    EXPECT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(process_gone(engine));
    ASSERT_TRUE(second().ok());
    std::vector<std::string> heard;
    for (const auto& argv : calls()) heard.push_back(argv.back());
    // Sorted because the folder gives no order; this checks that both were spoken, not which came
    // first.
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"вторая", "первая"}));
}

TEST_F(SpeechRig, ABlockEndsTheSpeechAndSkipsTheQueuedOnes) {
    env_.set("FAKE_ESPEAK_SLOW", "играет");
    Result<void> playing = err("not answered");
    std::thread a(
        [&, job = speak_text(state_, "играет", std::nullopt, std::nullopt, std::nullopt)] { playing = job(); });
    pid_t engine = wait_for_slow_speech();
    // Accepted while the first plays (which ends it), then waiting for the playback lock.
    auto queued = speak_text(state_, "в очереди", std::nullopt, std::nullopt, std::nullopt);
    // The block arrives after the queued speech was accepted but before its job runs, so the job
    // has to look at the block again when its turn comes.
    state_.set_block(SpeechBlock::voice);
    // Runs here while the other thread may still be winding down, and comes back ok without having
    // started the engine.
    Result<void> queued_answer = queued();
    a.join();
    EXPECT_TRUE(playing.ok()) << playing.error();
    EXPECT_TRUE(queued_answer.ok()) << queued_answer.error();
    EXPECT_TRUE(process_gone(engine));
    // Blocked: dropped without a process.
    EXPECT_TRUE(speak("заблокировано").ok());
    std::vector<std::string> heard;
    for (const auto& argv : calls()) heard.push_back(argv.back());
    EXPECT_EQ(heard, std::vector<std::string>{"играет"});
}

TEST_F(SpeechRig, TheScriptIsPrivateWhileItRunsAndGoneAfter) {
    env_.set("FAKE_ESPEAK_SLOW", "долго");
    std::thread worker(
        [job = speak_text(state_, "долго", std::nullopt, std::nullopt, std::nullopt)] { EXPECT_TRUE(job().ok()); });
    // The script exists while it is being played, so its type and mode must be read between this
    // point and the cancel.
    wait_for_slow_speech();
    struct stat folder_info {
    }, script_info{};
    std::string script_name;
    for (const auto& folder : fs::directory_iterator(root_ / "tmp")) {
        ::lstat(folder.path().c_str(), &folder_info);
        // lstat describes a link itself and not its target, so a link in place of the folder or
        // the script would fail the type checks below.
        for (const auto& script : fs::directory_iterator(folder.path())) {
            script_name = script.path().filename().string();
            ::lstat(script.path().c_str(), &script_info);
        }
    }
    cancel_speech(state_);
    worker.join();
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    EXPECT_TRUE(S_ISDIR(folder_info.st_mode));
    // The mask 07777 takes in the set-id and sticky bits as well, so the mode must be exactly 0700
    // with nothing extra set.
    EXPECT_EQ(folder_info.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(script_info.st_mode));
    EXPECT_EQ(script_info.st_mode & 07777, 0600u);
    EXPECT_EQ(script_info.st_uid, ::geteuid());
    EXPECT_TRUE(
        std::regex_match(script_name, std::regex("morvash-tts-" + std::to_string(::getpid()) + "-[0-9]{13}\\.sh")))
        << script_name;
}

TEST_F(SpeechRig, WithoutShOnTheSearchPathNothingStarts) {
    env_.set("PATH", (root_ / "bin").string());
    auto spoken = speak("текст");
    ASSERT_FALSE(spoken.ok());
    EXPECT_EQ(spoken.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(calls().empty());
}

TEST_F(SpeechRig, TheTimeLimitEndsASpeechThatNeverFinishes) {
    // Twelve letters: 13 s, run on a clock that moves by itself at every pause.
    FakeClock fake;
    env_.set("FAKE_ESPEAK_SLOW", "абвгдежзийкл");
    SpeechRequest request{"абвгдежзийкл", std::nullopt, std::nullopt, std::nullopt, 1};
    auto started = fake.now();
    // Called without SpeechState, so the test supplies the callback that says whether the speech
    // is still wanted; here it stays true and the time limit is left as the one way out.
    auto spoken = run_native_speech(
        request, [] { return true; }, NativeSpeechOptions{env_, fake, ::getpid()});
    ASSERT_FALSE(spoken.ok());
    EXPECT_EQ(spoken.error(), time_limit_message(kEspeakSpeechMessages, 13s));
    EXPECT_GE(fake.now() - started, 13s);
    // The limit is noticed at a pause between two looks at the process, so the end may come a
    // little late, but by less than two poll periods.
    EXPECT_LT(fake.now() - started, 13s + 2 * kSpeechPollPeriod);
    fs::path pid_file = root_ / "calls" / "slow.pid";
    // The fake clock can reach 13 s before the real process gets as far as writing its pid. A
    // missing file is therefore fine, but a process that did start must be gone.
    if (fs::exists(pid_file)) {
        EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(read(pid_file)))));
    }
}

TEST_F(SpeechRig, AStaleSpeechStartsNoProcess) {
    SpeechRequest request{"текст", std::nullopt, std::nullopt, std::nullopt, 1};
    // A callback that answers false marks the speech as out of date before it starts; that counts
    // as success and leaves no call behind.
    auto spoken = run_native_speech(
        request, [] { return false; }, NativeSpeechOptions{env_, clock_, ::getpid()});
    EXPECT_TRUE(spoken.ok());
    EXPECT_TRUE(calls().empty());
}

// The quoted word reaches the shell as exactly the text (trimmed, line breaks as spaces).
TEST_F(SpeechRig, QuotedWordsRoundTripThroughSh) {
    // In the third row "\r\n" becomes two spaces, one for each character, the tab stays, and the
    // outer spaces are trimmed.
    std::pair<std::string, std::string> cases[] = {
        {"it's", "it's"},
        {"$(echo no) `echo no` ${HOME} \\n \\\\ \"", "$(echo no) `echo no` ${HOME} \\n \\\\ \""},
        {" -e a\r\nb\tc ", "-e a  b\tc"},
        {"'''", "'''"},
        {"‘’‚‛ *?[a]", "‘’‚‛ *?[a]"},
    };
    for (const auto& [in, out] : cases) {
        fs::path script = root_ / "echo.sh";
        // printf with '%s' puts the word out unchanged, where echo may interpret backslashes. The
        // unnamed stream closes at the end of the statement, so the file is complete before sh
        // opens it.
        std::ofstream(script) << "printf '%s' " << quote_sh_string(in) << "\n";
        platform::SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {script.string()};
        options.stdout_mode = platform::Stdio::pipe;
        auto child = platform::spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        auto fd = child->take_stdout();
        std::string got;
        char buffer[256];
        // Collects pieces of up to 256 bytes until read returns 0 at end-of-file; a negative
        // result ends the loop too.
        for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, n);
        ASSERT_TRUE(child->wait().ok());
        EXPECT_EQ(got, out) << in;
    }
}

// ---- the real engine ----

struct Wav {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint32_t data_bytes = 0;
};

// Walks the chunks from byte 12, after "RIFF", the size and "WAVE", and returns at the data chunk.
// A file without one gives nullopt; one whose data comes before "fmt " gives zeros for the format,
// which the caller must check.
std::optional<Wav> parse_wav(const std::string& bytes) {
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        // memcpy is used because a field may lie at an address that does not suit its type. The
        // bytes are taken in the machine's own order, which must be little-endian, and the caller
        // makes sure that they exist.
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
    Wav wav;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::string id = bytes.substr(at, 4);
        std::uint32_t size = u32(at + 4);
        // 24 is the 8-byte chunk header plus the 16 bytes of the basic format, so the reads up to
        // offset 22 stay inside the file.
        if (id == "fmt " && at + 24 <= bytes.size()) {
            wav.channels = u16(at + 10);
            wav.sample_rate = u32(at + 12);
            wav.bits = u16(at + 22);
        } else if (id == "data") {
            // The header may claim more than the file holds, so the size is cut to the bytes
            // really there and the length in seconds is not overstated.
            wav.data_bytes = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(bytes.size() - at - 8));
            return wav;
        }
        // A chunk of odd size is followed by a padding byte: a "fmt " chunk of 16 bytes at 12
        // leads to 36, while one of 5 bytes would lead to 26, not 25.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

TEST_F(SpeechRig, TheRealEngineRendersARussianSentence) {
    ASSERT_TRUE(fs::exists("/usr/bin/espeak-ng")) << "espeak-ng is not installed (scripts/setup installs it)";
    fs::path wav = root_ / "speech.wav";
    std::ofstream(root_ / "bin" / "espeak-ng") << "#!/bin/sh\n"
                                                  "case \"$1\" in --voices*) exec /usr/bin/espeak-ng \"$@\" ;; esac\n"
                                                  "exec /usr/bin/espeak-ng -w \"$SPEECH_WAV\" \"$@\"\n";
    env_.set("SPEECH_WAV", wav.string());
    auto spoken = speak("Внимание: рошан жив, соберитесь у логова.");
    ASSERT_TRUE(spoken.ok()) << spoken.error();
    auto parsed = parse_wav(read(wav));
    ASSERT_TRUE(parsed) << "not a WAV file";
    // Both values are divisors below, so zeros from a file without a format must stop the test
    // here.
    ASSERT_GT(parsed->sample_rate, 0u);
    ASSERT_GT(parsed->channels * parsed->bits, 0);
    // Rate times channels times bits / 8 is the number of bytes per second: at 22050 Hz, one
    // channel and 16 bits that is 44100, so 88200 bytes would be 2 s. The bounds are wide because
    // they tell real speech from an empty or runaway file, not one voice from another.
    double seconds =
        static_cast<double>(parsed->data_bytes) / (parsed->sample_rate * parsed->channels * parsed->bits / 8);
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 30.0);
}

}  // namespace
}  // namespace quellix::tts
