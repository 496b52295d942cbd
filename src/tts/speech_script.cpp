/*
 * Turns a text and its voice settings into a complete PowerShell or POSIX shell script, and turns
 * what the ended script printed back into a result. The settings are given defaults and ranges,
 * the text and the voice preference are quoted into single literals, and the script builders put
 * those literals ahead of fixed lines that choose a voice and speak. A script reports failure by
 * printing a marker and exiting non-zero, and the outcome check searches for that marker, so the
 * marker strings inside the scripts and the constants in the header must change together. Nothing
 * here starts a process or keeps state between calls.
 */
#include "tts/speech_script.h"

#include <algorithm>
#include <cmath>

#include "support/text.h"
#include "tts/speech_text.h"

namespace quellix::tts {
namespace {

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// Appends `lines`, each ended by a line feed.
void lines(std::string& out, std::initializer_list<std::string_view> items) {
    for (auto line : items) {
        out.append(line);
        out += '\n';
    }
}

}  // namespace

SpeechSettings speech_settings(std::optional<std::int32_t> rate, std::optional<std::uint32_t> volume,
                               const std::optional<std::string>& voice) {
    SpeechSettings settings;
    // Only an absent voice gets the default. An empty string stays empty, and both scripts then
    // take the first Russian voice they find.
    settings.voice_preference = voice.value_or(std::string(kDefaultVoicePreference));
    // An absent rate is 0 and an excessive one is pulled to the nearer end, so 25 becomes 10. The
    // volume below needs only an upper bound because it is unsigned.
    settings.rate = std::clamp(rate.value_or(0), -10, 10);
    settings.volume = std::min<std::uint32_t>(volume.value_or(90), 100);
    return settings;
}

std::chrono::seconds speech_time_limit(std::string_view text) {
    // Adding 11 before dividing rounds up: 0 characters give 0 blocks, 1 to 12 give one, 13 give
    // two.
    std::size_t blocks = (count_non_whitespace(text) + 11) / 12;
    // The blocks are capped before the fixed 12 seconds are added, so 78 + 12 gives the ceiling of
    // 90, reached from 925 counted characters on.
    return std::chrono::seconds(std::min<std::size_t>(blocks, 78) + 12);
}

std::string time_limit_message(const SpeechMessages& messages, std::chrono::seconds limit) {
    return std::string(messages.time_limit_before) + std::to_string(limit.count()) +
           std::string(messages.time_limit_after);
}

// Walks the UTF-8 bytes and compares whole quote sequences at each position, so a multi-byte mark
// is doubled as a unit and other characters pass through byte by byte. The text it's becomes
// 'it''s'. Inside such a literal PowerShell expands neither $ nor backticks, which is why nothing
// else needs escaping.
std::string quote_powershell_string(std::string_view text) {
    // PowerShell ends a single-quoted literal at the apostrophe and at U+2018..U+201B alike.
    static constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    std::string_view trimmed = trim_unicode_whitespace(text);
    std::string out = "'";
    for (std::size_t i = 0; i < trimmed.size();) {
        // Each byte is replaced on its own, so a CR LF pair leaves two spaces.
        if (is_line_break(trimmed[i])) {
            out += ' ';
            ++i;
            continue;
        }
        // Near the end substr returns fewer bytes than the mark has, so the comparison fails
        // without reading past the text.
        auto quote = std::find_if(std::begin(quotes), std::end(quotes),
                                  [&](std::string_view q) { return trimmed.substr(i, q.size()) == q; });
        if (quote != std::end(quotes)) {
            // The same mark is written twice, which PowerShell reads back as one literal
            // character.
            out.append(*quote).append(*quote);
            i += quote->size();
            continue;
        }
        out += trimmed[i++];
    }
    out += '\'';
    return out;
}

// The text and the voice preference enter the script only as quoted literals, the rate and volume
// only as decimal integers. Both numbers are written as they stand, so their ranges depend on
// speech_settings having been applied.
std::string powershell_speech_script(std::string_view text, const SpeechSettings& settings) {
    std::string quoted_text = quote_powershell_string(text);
    std::string quoted_voice = quote_powershell_string(settings.voice_preference);
    std::string script = "\n";
    // The Stop preference turns errors that PowerShell would merely print into terminating ones,
    // which the catch block needs in order to see them and print its marker.
    lines(script, {"$ErrorActionPreference = 'Stop'", "Add-Type -AssemblyName System.Speech"});
    script += "$text = " + quoted_text + "\n";
    script += "$voicePreference = (" + quoted_voice + ").ToLowerInvariant()\n";
    lines(script, {"$speaker = [System.Speech.Synthesis.SpeechSynthesizer]::new()", "try {"});
    script += "  $speaker.Rate = " + std::to_string(settings.rate) + "\n";
    script += "  $speaker.Volume = " + std::to_string(settings.volume) + "\n";
    // The @( ) wrappers keep the voice lists arrays even with no or one match, so Count and [0]
    // work. 'female' must be tested before 'male' because it contains it. Any other preference
    // except 'ru-ru' is looked for inside the voice names, so 'irina' finds a Russian voice whose
    // name includes it. When no voice fits the preference, the first Russian one is used, so a
    // wrong preference still leads to speech.
    lines(script,
          {
              "  $voices = @($speaker.GetInstalledVoices() | Where-Object { $_.Enabled })",
              "  $russianVoices = @($voices | Where-Object {",
              "    $culture = $_.VoiceInfo.Culture.Name.ToLowerInvariant()",
              "    $name = $_.VoiceInfo.Name.ToLowerInvariant()",
              "    $description = $_.VoiceInfo.Description.ToLowerInvariant()",
              "    $culture.StartsWith('ru') -or $name -match 'russian|рус|irina|pavel|svetlana' -or $description "
              "-match 'russian|рус'",
              "  })",
              "  if ($russianVoices.Count -eq 0) {",
              "    if ($voices.Count -eq 0) {",
              "      Write-Output \"MORVASH_NO_TTS_VOICE\"",
              "      exit 43",
              "    }",
              "    Write-Output \"MORVASH_NO_RUSSIAN_TTS_VOICE\"",
              "    exit 45",
              "  } else {",
              "    $selected = $null",
              "    if ($voicePreference.Contains('female')) {",
              "      $selected = $russianVoices | Where-Object { \"$($_.VoiceInfo.Gender)\" -eq 'Female' } | "
              "Select-Object -First 1",
              "    } elseif ($voicePreference.Contains('male')) {",
              "      $selected = $russianVoices | Where-Object { \"$($_.VoiceInfo.Gender)\" -eq 'Male' } | "
              "Select-Object -First 1",
              "    } elseif ($voicePreference -and $voicePreference -ne 'ru-ru') {",
              "      $selected = $russianVoices | Where-Object { "
              "$_.VoiceInfo.Name.ToLowerInvariant().Contains($voicePreference) } | Select-Object -First 1",
              "    }",
              "    if (-not $selected) { $selected = $russianVoices[0] }",
              "  }",
              "  $speaker.SelectVoice($selected.VoiceInfo.Name)",
              "  $speaker.Speak($text)",
              "} catch {",
              "  Write-Output \"MORVASH_TTS_ERROR\"",
              "  exit 1",
              "} finally {",
              "  if ($speaker) { $speaker.Dispose() }",
              "}",
          });
    return script;
}

// Within single quotes the shell treats $, backticks and backslashes as plain characters, leaving
// the apostrophe as the one that needs escaping.
std::string quote_sh_string(std::string_view text) {
    std::string_view trimmed = trim_unicode_whitespace(text);
    std::string out = "'";
    for (char c : trimmed) {
        // A shell word or program argument cannot hold a NUL, so it is replaced along with the
        // line breaks.
        if (is_line_break(c) || c == '\0') {
            out += ' ';
        } else if (c == '\'') {
            // Closes the literal, adds an escaped apostrophe and opens the literal again: it's
            // becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

int espeak_words_per_minute(std::int32_t rate) {
    // The scale is exponential, so equal steps in rate multiply the speed equally: rate 5 gives
    // 175 × 1.732, rounded to 303.
    double wpm = std::round(175.0 * std::pow(3.0, std::clamp(rate, -10, 10) / 10.0));
    // The unbounded curve would give 525 at rate 10 and 58 at -10. With the bounds, 9 and 10 both
    // give 450, and -8 to -10 all give 80.
    return std::clamp(static_cast<int>(wpm), 80, 450);
}

// The first awk skips the header row and keeps four columns, so later awk programs see language,
// age/gender, name and file as $1 to $4. The file column is what goes to -v as the voice. As in
// the PowerShell form, *female* must precede *male* in the case list, and an empty selection falls
// back to the first Russian voice. The variables are expanded inside double quotes, which keeps a
// text with spaces one argument. The case patterns expect a lower-cased preference; otherwise the
// default would miss the ru-ru branch.
std::string posix_speech_script(std::string_view text, const SpeechSettings& settings) {
    std::string script = "\n";
    script += "text=" + quote_sh_string(text) + "\n";
    // Lower-cased here; the PowerShell script does it itself.
    script += "voicePreference=" + quote_sh_string(lower_case(settings.voice_preference)) + "\n";
    script += "rate=" + std::to_string(espeak_words_per_minute(settings.rate)) + "\n";
    // SpeechSettings is a plain struct that can be filled without speech_settings, so the upper
    // bound is applied here again.
    script += "volume=" + std::to_string(std::min<std::uint32_t>(settings.volume, 100)) + "\n";
    // The voice list's columns: Pty, Language, Age/Gender, VoiceName, File, Other Languages. The preference
    // reaches awk through the environment, because `awk -v` would read backslashes in it.
    lines(script,
          {
              "if ! command -v espeak-ng >/dev/null 2>&1; then",
              "  echo \"MORVASH_NO_TTS_VOICE\"",
              "  exit 43",
              "fi",
              "voices=$(espeak-ng --voices 2>/dev/null | awk 'NR > 1 && NF >= 5 { print $2, $3, $4, $5 }')",
              "russianVoices=$(printf '%s\\n' \"$voices\" | awk 'NF { l = tolower($1); n = tolower($3); "
              "if (index(l, \"ru\") == 1 || n ~ /russian|рус|irina|pavel|svetlana/) print }')",
              "if [ -z \"$russianVoices\" ]; then",
              "  if [ -z \"$voices\" ]; then",
              "    echo \"MORVASH_NO_TTS_VOICE\"",
              "    exit 43",
              "  fi",
              "  echo \"MORVASH_NO_RUSSIAN_TTS_VOICE\"",
              "  exit 45",
              "fi",
              "selected=",
              "case \"$voicePreference\" in",
              "  *female*) selected=$(printf '%s\\n' \"$russianVoices\" | awk '$2 ~ /\\/F$/ { print $4; exit }') ;;",
              "  *male*) selected=$(printf '%s\\n' \"$russianVoices\" | awk '$2 ~ /\\/M$/ { print $4; exit }') ;;",
              "  ''|ru-ru) ;;",
              "  *) selected=$(printf '%s\\n' \"$russianVoices\" | PREF=\"$voicePreference\" "
              "awk 'index(tolower($3), ENVIRON[\"PREF\"]) { print $4; exit }') ;;",
              "esac",
              "if [ -z \"$selected\" ]; then selected=$(printf '%s\\n' \"$russianVoices\" | awk '{ print $4; exit "
              "}'); fi",
              "if ! espeak-ng -b 1 -v \"$selected\" -s \"$rate\" -a \"$volume\" -- \"$text\"; then",
              "  echo \"MORVASH_TTS_ERROR\"",
              "  exit 1",
              "fi",
          });
    return script;
}

std::string speech_script_name(std::int64_t pid, std::int64_t unix_millis, std::string_view extension) {
    // A negative time is raised to 0, so pid 412 at -5 with ".sh" gives morvash-tts-412-0.sh.
    return "morvash-tts-" + std::to_string(pid) + "-" + std::to_string(std::max<std::int64_t>(unix_millis, 0)) +
           std::string(extension);
}

Result<void> speech_outcome(const SpeechMessages& messages, bool exited_with_zero, std::string_view stdout_text,
                            std::string_view stderr_text) {
    // A zero exit ends the check before the output is read, so a marker or warning printed by a
    // successful run has no effect.
    if (exited_with_zero) return ok();
    std::string_view trimmed_out = trim_unicode_whitespace(stdout_text);
    std::string_view trimmed_err = trim_unicode_whitespace(stderr_text);
    // The line feed keeps the end of one stream and the start of the other from joining into a
    // marker that neither printed.
    std::string combined = std::string(trimmed_out) + "\n" + std::string(trimmed_err);
    auto has = [&](std::string_view marker) { return combined.find(marker) != std::string::npos; };
    // The markers are searched before the raw output is used, so a known cause gets its user
    // message even when the engine also wrote to standard error. The numeric exit codes 43 and 45
    // are not consulted here.
    if (has(kNoVoiceMarker)) return err(std::string(messages.no_voice));
    if (has(kNoRussianVoiceMarker)) return err(std::string(messages.no_russian_voice));
    if (has(kSpeechErrorMarker)) return err(std::string(messages.speech_error));
    if (!trimmed_err.empty()) return err(std::string(trimmed_err));
    if (!trimmed_out.empty()) return err(std::string(trimmed_out));
    return err(std::string(messages.speech_error));
}

}  // namespace quellix::tts
