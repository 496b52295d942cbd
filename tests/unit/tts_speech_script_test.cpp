/*
 * Checks the path from a text and its settings to a spoken script and back to a message for the
 * user. Settings are filled in and clamped, then built with the quoted text into a PowerShell or
 * sh script, which is written to a file in a private folder. A time limit is worked out from the
 * length of the text, and the exit status and output of the run are turned into success or an
 * error. Further tests cover the text helpers for normalising and for UTF-8 validity.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../temp_dir.h"
#include "support/env.h"
#include "support/utf8.h"
#include "tts/speech_runner.h"
#include "tts/speech_script.h"
#include "tts/speech_text.h"

namespace quellix::tts {
namespace {

namespace fs = std::filesystem;

// The whole script for one sample, as the Windows speech runner writes it.
const std::string kPowerShellSample = R"script(
$ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Speech
$text = 'Купи варды, it''s time'
$voicePreference = ('ru-RU').ToLowerInvariant()
$speaker = [System.Speech.Synthesis.SpeechSynthesizer]::new()
try {
  $speaker.Rate = 10
  $speaker.Volume = 100
  $voices = @($speaker.GetInstalledVoices() | Where-Object { $_.Enabled })
  $russianVoices = @($voices | Where-Object {
    $culture = $_.VoiceInfo.Culture.Name.ToLowerInvariant()
    $name = $_.VoiceInfo.Name.ToLowerInvariant()
    $description = $_.VoiceInfo.Description.ToLowerInvariant()
    $culture.StartsWith('ru') -or $name -match 'russian|рус|irina|pavel|svetlana' -or $description -match 'russian|рус'
  })
  if ($russianVoices.Count -eq 0) {
    if ($voices.Count -eq 0) {
      Write-Output "MORVASH_NO_TTS_VOICE"
      exit 43
    }
    Write-Output "MORVASH_NO_RUSSIAN_TTS_VOICE"
    exit 45
  } else {
    $selected = $null
    if ($voicePreference.Contains('female')) {
      $selected = $russianVoices | Where-Object { "$($_.VoiceInfo.Gender)" -eq 'Female' } | Select-Object -First 1
    } elseif ($voicePreference.Contains('male')) {
      $selected = $russianVoices | Where-Object { "$($_.VoiceInfo.Gender)" -eq 'Male' } | Select-Object -First 1
    } elseif ($voicePreference -and $voicePreference -ne 'ru-ru') {
      $selected = $russianVoices | Where-Object { $_.VoiceInfo.Name.ToLowerInvariant().Contains($voicePreference) } | Select-Object -First 1
    }
    if (-not $selected) { $selected = $russianVoices[0] }
  }
  $speaker.SelectVoice($selected.VoiceInfo.Name)
  $speaker.Speak($text)
} catch {
  Write-Output "MORVASH_TTS_ERROR"
  exit 1
} finally {
  if ($speaker) { $speaker.Dispose() }
}
)script";

// The sh counterpart, for a text that looks like an option and holds quotes and substitutions. The
// -- before "$text" keeps espeak-ng from reading "-v en" as an option. The first awk cuts the
// voice list down to language, gender, name and file, which the later ones address as $1 to $4.
// The *female* case must stand before *male*, because "female" contains "male". Exit codes 43 and
// 45 go with the two missing-voice markers, and 1 with a failed run.
const std::string kPosixSample = R"script(
text='-v en '\''x'\'' $(id) `id`'
voicePreference='female'
rate=175
volume=90
if ! command -v espeak-ng >/dev/null 2>&1; then
  echo "MORVASH_NO_TTS_VOICE"
  exit 43
fi
voices=$(espeak-ng --voices 2>/dev/null | awk 'NR > 1 && NF >= 5 { print $2, $3, $4, $5 }')
russianVoices=$(printf '%s\n' "$voices" | awk 'NF { l = tolower($1); n = tolower($3); if (index(l, "ru") == 1 || n ~ /russian|рус|irina|pavel|svetlana/) print }')
if [ -z "$russianVoices" ]; then
  if [ -z "$voices" ]; then
    echo "MORVASH_NO_TTS_VOICE"
    exit 43
  fi
  echo "MORVASH_NO_RUSSIAN_TTS_VOICE"
  exit 45
fi
selected=
case "$voicePreference" in
  *female*) selected=$(printf '%s\n' "$russianVoices" | awk '$2 ~ /\/F$/ { print $4; exit }') ;;
  *male*) selected=$(printf '%s\n' "$russianVoices" | awk '$2 ~ /\/M$/ { print $4; exit }') ;;
  ''|ru-ru) ;;
  *) selected=$(printf '%s\n' "$russianVoices" | PREF="$voicePreference" awk 'index(tolower($3), ENVIRON["PREF"]) { print $4; exit }') ;;
esac
if [ -z "$selected" ]; then selected=$(printf '%s\n' "$russianVoices" | awk '{ print $4; exit }'); fi
if ! espeak-ng -b 1 -v "$selected" -s "$rate" -a "$volume" -- "$text"; then
  echo "MORVASH_TTS_ERROR"
  exit 1
fi
)script";

// Rate 25 is held at 10 and volume 150 at 100, and the absent voice becomes ru-RU. In the script
// that preference skips the search by gender or name, so the first Russian voice is taken. The
// comparison is exact, down to the empty first line.
TEST(TtsPowerShellScript, WholeTextForASample) {
    EXPECT_EQ(powershell_speech_script("Купи варды, it's time", speech_settings(25, 150u, std::nullopt)),
              kPowerShellSample);
}

// The lines that vary; everything else is the sample's.
TEST(TtsPowerShellScript, VariableLines) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> rate;
        std::optional<std::uint32_t> volume;
        std::optional<std::string> voice;
        // Lines that must appear whole in the script, with their indentation.
        std::vector<std::string> lines;
    } cases[] = {
        {"a", -25, 0u, std::nullopt, {"  $speaker.Rate = -10", "  $speaker.Volume = 0", "$text = 'a'"}},
        {"a", std::nullopt, std::nullopt, std::nullopt, {"  $speaker.Rate = 0", "  $speaker.Volume = 90"}},
        {"a", -3, 100u, std::nullopt, {"  $speaker.Rate = -3", "  $speaker.Volume = 100"}},
        {"a",
         std::nullopt,
         std::nullopt,
         "Microsoft Irina Desktop",
         {"$voicePreference = ('Microsoft Irina Desktop').ToLowerInvariant()"}},
        {"a",
         std::nullopt,
         std::nullopt,
         "it's ‘female’",
         {"$voicePreference = ('it''s ‘‘female’’').ToLowerInvariant()"}},
        {"строка один\r\nстрока два", std::nullopt, std::nullopt, std::nullopt, {"$text = 'строка один  строка два'"}},
        {"-NoProfile $(Remove-Item C:\\) `whoami` \"q\"",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"$text = '-NoProfile $(Remove-Item C:\\) `whoami` \"q\"'"}},
    };
    for (const auto& c : cases) {
        std::string script = powershell_speech_script(c.text, speech_settings(c.rate, c.volume, c.voice));
        for (const auto& line : c.lines) {
            // The newlines on both sides make the match cover a full line, so "Rate = -1" would
            // not be found in "Rate = -10".
            EXPECT_NE(script.find("\n" + line + "\n"), std::string::npos) << "missing line: " << line << "\nin:\n"
                                                                          << script;
        }
    }
}

// PowerShell accepts the curly single quotes as string delimiters too, so each is doubled like the
// plain one, while curly double quotes mean nothing there and stay. The text is trimmed first, and
// CR and LF become one space each, so "\r\n" gives two. Two plain quotes double to four and gain
// the enclosing pair, which makes six. Dollar signs and backticks need no change, as a
// single-quoted string does not expand them.
TEST(TtsPowerShellScript, QuotedLiteral) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"it's", "'it''s'"},
        {"‘x’", "'‘‘x’’'"},
        {"‚‛", "'‚‚‛‛'"},
        {"“double” stays", "'“double” stays'"},
        {"a\r\nb", "'a  b'"},
        {"a\rb\nc", "'a b c'"},
        {"  \u00A0x\u3000 ", "'x'"},
        {"$env:USERNAME `id` $(calc)", "'$env:USERNAME `id` $(calc)'"},
        {"-File x.ps1", "'-File x.ps1'"},
        {"''", "''''''"},
        {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_powershell_string(c.in), c.out) << c.in;
}

TEST(TtsPowerShellScript, FileBytesAreUtf16LittleEndianBehindTheMark) {
    // After the two-byte mark, "a" takes two bytes, U+044F two, and U+1F600 four as the surrogate
    // pair D83D DE00, which makes 10. The length is given because the zero bytes would otherwise
    // end the literal early.
    EXPECT_EQ(utf16le_with_bom("a\xD1\x8F\xF0\x9F\x98\x80"), std::string("\xFF\xFE"
                                                                         "a\0"
                                                                         "\x4F\x04"
                                                                         "\x3D\xD8\x00\xDE",
                                                                         10));
    // An empty text still gets the mark.
    EXPECT_EQ(utf16le_with_bom(""), "\xFF\xFE");
    // Malformed input cannot reach the file as anything but U+FFFD.
    EXPECT_EQ(utf16le_with_bom("\xFF"), std::string("\xFF\xFE\xFD\xFF", 4));
}

TEST(TtsPosixScript, WholeTextForASample) {
    // The newline in front and the spaces behind are trimmed, "FeMale" is lower-cased, rate 0
    // becomes 175 words per minute and the absent volume becomes 90.
    EXPECT_EQ(posix_speech_script("\n-v en 'x' $(id) `id`  ", speech_settings(0, std::nullopt, "FeMale")),
              kPosixSample);
}

// Nothing can be escaped inside single quotes in sh, so a quote closes the string, adds \' and
// opens it again: it's becomes 'it'\''s'. Trimming and line breaks work as in the PowerShell
// version, and a zero byte turns into a space.
TEST(TtsPosixScript, QuotedWord) {
    struct Case {
        // A std::string because one input holds a zero byte, which would end a C string.
        std::string in;
        std::string out;
    } cases[] = {
        {"it's", "'it'\\''s'"},   {"$(id) `id` \\ \"q\" $HOME", "'$(id) `id` \\ \"q\" $HOME'"},
        {"a\r\nb", "'a  b'"},     {std::string("a\0b", 3), "'a b'"},
        {"  -v en  ", "'-v en'"}, {"''", "''\\'''\\'''"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_sh_string(c.in), c.out) << c.in;
}

// The voice is lower-cased before it is put into the sh script, Cyrillic included, whereas the
// PowerShell script lower-cases it when it runs. Rates are clamped first and converted after: 25
// becomes 10 and then 450, and -25 becomes -10 and then 80.
TEST(TtsPosixScript, SettingsReachTheScriptLowerCasedAndClamped) {
    struct Case {
        std::optional<std::int32_t> rate;
        std::optional<std::uint32_t> volume;
        std::optional<std::string> voice;
        std::vector<std::string> lines;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {"rate=175", "volume=90", "voicePreference='ru-ru'"}},
        {2, 150u, "IRINA", {"rate=218", "volume=100", "voicePreference='irina'"}},
        {-25, 0u, "Ирина", {"rate=80", "volume=0", "voicePreference='ирина'"}},
        {25, std::nullopt, "x'y", {"rate=450", "voicePreference='x'\\''y'"}},
    };
    for (const auto& c : cases) {
        std::string script = posix_speech_script("текст", speech_settings(c.rate, c.volume, c.voice));
        for (const auto& line : c.lines) {
            EXPECT_NE(script.find("\n" + line + "\n"), std::string::npos) << "missing line: " << line;
        }
    }
}

// The expected values fit 175 * 3^(rate / 10), rounded and held between 80 and 450. Rate 5 gives
// 303; rate 10 would give 525 and is held at 450, and rate -10 would give about 58 and is raised
// to 80.
TEST(TtsPosixScript, WordsPerMinute) {
    std::pair<int, int> cases[] = {{0, 175}, {2, 218}, {5, 303}, {-5, 101}, {10, 450}, {-10, 80}, {-3, 126}};
    for (auto [rate, wpm] : cases) EXPECT_EQ(espeak_words_per_minute(rate), wpm) << rate;
}

// Rates are held to -10..10 and volumes to at most 100; absent ones become 0 and 90. An absent
// voice becomes ru-RU, but an empty one stays empty. The extreme integers check that clamping does
// not overflow.
TEST(TtsSpeechSettings, DefaultsAndClamps) {
    struct Case {
        std::optional<std::int32_t> rate;
        std::optional<std::uint32_t> volume;
        std::optional<std::string> voice;
        std::int32_t used_rate;
        std::uint32_t used_volume;
        std::string used_voice;
    } cases[] = {
        {25, 150u, std::nullopt, 10, 100, "ru-RU"},
        {-25, 0u, "female", -10, 0, "female"},
        {std::nullopt, std::nullopt, "", 0, 90, ""},
        {10, 100u, "x", 10, 100, "x"},
        {INT32_MIN, UINT32_MAX, std::nullopt, -10, 100, "ru-RU"},
    };
    for (const auto& c : cases) {
        auto s = speech_settings(c.rate, c.volume, c.voice);
        EXPECT_EQ(s.rate, c.used_rate);
        EXPECT_EQ(s.volume, c.used_volume);
        EXPECT_EQ(s.voice_preference, c.used_voice);
    }
}

// The limit follows 12 + min(ceil(n / 12), 78) seconds, n counting characters that are not white space.
TEST(TtsTimeLimit, GrowsPerTwelveCharactersUpToNinetySeconds) {
    // Builds the text from a letter that takes two bytes in UTF-8, so counting bytes would show:
    // 12 letters are 24 bytes and would give 14 seconds, not 13.
    auto letters = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "ж";
        return s;
    };
    // The pairs sit on either side of a step. 912 letters make 76 groups of twelve and 88 seconds,
    // 913 start the 77th group and give 89, and 925 reach the cap of 78 groups and 90 seconds. The
    // last three show that white space, the no-break space included, does not count.
    struct Case {
        std::string text;
        int seconds;
    } cases[] = {
        {letters(1), 13},
        {letters(12), 13},
        {letters(13), 14},
        {letters(24), 14},
        {letters(25), 15},
        {letters(912), 88},
        {letters(913), 89},
        {letters(924), 89},
        {letters(925), 90},
        {letters(5000), 90},
        {"а б\u00A0в", 13},
        {"абвгдежзийкл" + std::string(40, ' '), 13},
        {"а б в г д е ж з и й к л м", 14},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(speech_time_limit(c.text).count(), c.seconds) << count_non_whitespace(c.text) << " characters";
    }
    // The limit is put into the message of the engine in use; 13 seconds is the shortest limit a
    // text with any visible character can get.
    EXPECT_EQ(time_limit_message(kWindowsSpeechMessages, std::chrono::seconds(13)),
              "Windows Native TTS не завершил озвучку за 13 секунд. Проверь голос Windows или выбери WebView "
              "Browser API в настройках TTS.");
    EXPECT_EQ(time_limit_message(kEspeakSpeechMessages, std::chrono::seconds(13)),
              "espeak-ng не завершил озвучку за 13 секунд. Проверь espeak-ng и его русский голос или выбери WebView "
              "Browser API в настройках TTS.");
}

// A zero exit is a success whatever was printed. Otherwise both outputs are searched for the
// markers, and the more specific one wins wherever it stands: no voice, then no Russian voice,
// then the general error. With no marker the trimmed error output is the message, then the trimmed
// standard output, then the general text. A general marker hides other output, so "details" does
// not reach the user.
TEST(TtsOutcome, ExitCodeMarkersAndOutputs) {
    struct Case {
        bool zero;
        std::string out;
        std::string err;
        std::optional<std::string> error;  // none: success
    } cases[] = {
        {true, "MORVASH_TTS_ERROR", "noise", std::nullopt},
        {false, "MORVASH_NO_TTS_VOICE\n", "", std::string(kNoVoiceMessage)},
        {false, "", "x MORVASH_NO_RUSSIAN_TTS_VOICE y", std::string(kNoRussianVoiceMessage)},
        {false, "MORVASH_NO_RUSSIAN_TTS_VOICE", "MORVASH_NO_TTS_VOICE", std::string(kNoVoiceMessage)},
        {false, "MORVASH_TTS_ERROR", "MORVASH_NO_RUSSIAN_TTS_VOICE", std::string(kNoRussianVoiceMessage)},
        {false, "MORVASH_TTS_ERROR\r\n", "details", std::string(kSpeechErrorMessage)},
        {false, "  out text \n", "  err text\n\n", "err text"},
        {false, " out text \n", " \t\n", "out text"},
        {false, "", "", std::string(kSpeechErrorMessage)},
        {false, " \n", "\u00A0", std::string(kSpeechErrorMessage)},
    };
    for (const auto& c : cases) {
        auto outcome = speech_outcome(kWindowsSpeechMessages, c.zero, c.out, c.err);
        if (!c.error) {
            EXPECT_TRUE(outcome.ok()) << outcome.error();
        } else {
            ASSERT_FALSE(outcome.ok()) << c.out << " / " << c.err;
            EXPECT_EQ(outcome.error(), *c.error);
        }
    }
}

// The Linux build names what it uses: espeak-ng and its Russian voice, and what to install.
TEST(TtsOutcome, EspeakMessagesNameEspeak) {
    // Pairs of standard output and the message expected for it. An empty output gives the same
    // message as the general error marker.
    const std::pair<std::string, std::string> cases[] = {
        {"MORVASH_NO_TTS_VOICE",
         "Не найден espeak-ng или в нём нет ни одного голоса. Установи пакет espeak-ng и перезапусти Quellix."},
        {"MORVASH_NO_RUSSIAN_TTS_VOICE",
         "espeak-ng не видит русский голос. Установи голоса espeak-ng (пакет espeak-ng-data) или выбери WebView "
         "Browser API в настройках TTS."},
        {"MORVASH_TTS_ERROR", "Не удалось запустить озвучку espeak-ng для русского текста."},
        {"", "Не удалось запустить озвучку espeak-ng для русского текста."},
    };
    // The exit status is non-zero and the error output empty, so the message depends on the first
    // string alone.
    for (const auto& [out, message] : cases) {
        auto outcome = speech_outcome(kEspeakSpeechMessages, false, out, "");
        ASSERT_FALSE(outcome.ok()) << out;
        EXPECT_EQ(outcome.error(), message);
    }
}

// The name joins process id, time and extension. A time before the epoch counts as 0, so -1 gives
// the same name as 0 would.
TEST(TtsScriptName, PidAndMilliseconds) {
    EXPECT_EQ(speech_script_name(4242, 1'700'000'000'123, ".sh"), "morvash-tts-4242-1700000000123.sh");
    EXPECT_EQ(speech_script_name(7, 5, ".ps1"), "morvash-tts-7-5.ps1");
    EXPECT_EQ(speech_script_name(7, -1, ".ps1"), "morvash-tts-7-0.ps1");
}

TEST(TtsSpeechText, Normalisation) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"ПРИВЕТ \t  Мир", "привет мир"},
        {"  Купи\u00A0\u2003ВАРДЫ\n", "купи варды"},
        {"ΟΔΟΣ ΣΑΣ", "οδος σας"},  // final sigma at each word's end
        {"İ", "i\xCC\x87"},
        {"ẞ straße", "ß straße"},
        {"\t \u3000", ""},
        {"a\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_speech_text(c.in), c.out) << c.in;
}

// U+FFFD written out as proper UTF-8 is valid, so a text that already holds the replacement
// character is not taken for a damaged one.
TEST(TtsSpeechText, Utf8Validity) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"я 😀 \xEF\xBF\xBD", true},
        {"\xC0\x80", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"\x80", false},
    };
    // PrintToString escapes the bytes, so a failure on malformed input can still be read.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// ---- the script file ----

std::string read(const fs::path& path) {
    // Binary mode, so the bytes are compared as written. A missing file reads as an empty string,
    // not as an error, which is why the tests compare with text that is not empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that cannot be
// read gives 0, which matches none of the modes expected below. The mask drops the file type and
// keeps the permission bits with setuid, setgid and sticky.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// write_new_file has to create the file itself and fail if the name is taken, even by a link. The
// dangling link is the telling case: a plain open for writing would follow it and create
// "nowhere".
TEST(TtsScriptFile, NeverWritesThroughWhatIsAlreadyThere) {
    test_support::TempDir dir;
    fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "precious";
    fs::path link = dir.path() / "link";
    fs::create_symlink(victim, link);
    fs::path dangling = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "nowhere", dangling);
    for (const auto& target : {link, dangling, victim}) {
        auto written = write_new_file(target, "evil", 0600);
        ASSERT_FALSE(written.ok()) << target;
        EXPECT_EQ(written.error(), "File exists (os error 17)");
    }
    // Checked after all three attempts, two of which could have reached this file.
    EXPECT_EQ(read(victim), "precious");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

    fs::path fresh = dir.path() / "fresh";
    ASSERT_TRUE(write_new_file(fresh, "content", 0600).ok());
    EXPECT_EQ(read(fresh), "content");
    // The mode has no group or other bits, so a usual umask such as 022 leaves it unchanged.
    EXPECT_EQ(mode_of(fresh), 0600u);
}

// The script sits in a folder of its own with mode 0700, made under the given root, and the object
// owns both. The paths are copied to the outer variables because the object is gone when the block
// ends.
TEST(TtsScriptFile, LivesInAPrivateFolderAndLeavesNothingBehind) {
    test_support::TempDir root;
    fs::path script;
    fs::path folder;
    {
        auto file = SpeechScriptFile::create(root.path(), "morvash-tts-1-2.sh", "echo hi\n");
        ASSERT_TRUE(file.ok()) << file.error();
        script = file->path();
        folder = script.parent_path();
        EXPECT_EQ(script.filename(), "morvash-tts-1-2.sh");
        EXPECT_EQ(folder.parent_path(), root.path());
        // rfind from position 0 compares with the 0 it returns on a match, which is a test for the
        // prefix; the rest of the folder's name is left open.
        EXPECT_EQ(folder.filename().string().rfind("morvash-tts.", 0), 0u) << folder;
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(mode_of(script), 0600u);
        EXPECT_EQ(read(script), "echo hi\n");
        // Ownership moves along with the path. Both objects are destroyed at the end of the block,
        // and the folder must be gone after that.
        auto moved = std::move(file.value());
        EXPECT_EQ(moved.path(), script);
    }
    // An empty root shows that the folder went as well as the script.
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(TtsScriptFile, AFolderThatCannotBeWrittenIsTheSystemsError) {
    // Permission bits do not stop root, so the error expected below could not occur and a missing
    // parent folder is used in its place.
    if (::geteuid() == 0) {
        // root writes anywhere; a missing root folder shows the same path.
        auto file = SpeechScriptFile::create("/nonexistent/quellix", "x.sh", "");
        ASSERT_FALSE(file.ok());
        EXPECT_EQ(file.error(), "No such file or directory (os error 2)");
        return;
    }
    test_support::TempDir root;
    // Without the write bit the folder can still be listed and entered, but nothing can be created
    // in it.
    fs::permissions(root.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto file = SpeechScriptFile::create(root.path(), "x.sh", "");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "Permission denied (os error 13)");
}

// Only an absolute TMPDIR is used. A relative path, an empty value and an unset variable all fall
// back to /tmp, so the location does not depend on the working directory.
TEST(TtsScriptFile, TemporaryRootComesFromTmpdir) {
    EXPECT_EQ(speech_temp_root(MapEnv().set("TMPDIR", "/var/tmp/x")), "/var/tmp/x");
    EXPECT_EQ(speech_temp_root(MapEnv().set("TMPDIR", "relative")), "/tmp");
    EXPECT_EQ(speech_temp_root(MapEnv().set("TMPDIR", "")), "/tmp");
    EXPECT_EQ(speech_temp_root(MapEnv()), "/tmp");
}

}  // namespace
}  // namespace quellix::tts
