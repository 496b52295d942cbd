#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

// The speech script and what its outcome means: pure rules, the same on every platform. Windows runs the
// PowerShell form with System.Speech; Linux runs the POSIX `sh` form with espeak-ng under the same markers
// and exit codes.
namespace quellix::tts {

inline constexpr std::string_view kNoVoiceMarker = "MORVASH_NO_TTS_VOICE";
inline constexpr std::string_view kNoRussianVoiceMarker = "MORVASH_NO_RUSSIAN_TTS_VOICE";
inline constexpr std::string_view kSpeechErrorMarker = "MORVASH_TTS_ERROR";

inline constexpr std::string_view kNoVoiceMessage =
    "Windows не видит ни одного системного голоса TTS. Установи голос Windows и перезапусти Quellix.";
inline constexpr std::string_view kNoRussianVoiceMessage =
    "Windows Native TTS не видит русский голос. Установи русский голос Windows или выбери WebView Browser API "
    "в настройках TTS.";
inline constexpr std::string_view kSpeechErrorMessage = "Не удалось запустить озвучку Windows TTS для русского текста.";

// The same cases as the Linux build meets them: espeak-ng and its Russian voice, and what to install.
inline constexpr std::string_view kEspeakNoVoiceMessage =
    "Не найден espeak-ng или в нём нет ни одного голоса. Установи пакет espeak-ng и перезапусти Quellix.";
inline constexpr std::string_view kEspeakNoRussianVoiceMessage =
    "espeak-ng не видит русский голос. Установи голоса espeak-ng (пакет espeak-ng-data) или выбери WebView "
    "Browser API в настройках TTS.";
inline constexpr std::string_view kEspeakSpeechErrorMessage =
    "Не удалось запустить озвучку espeak-ng для русского текста.";

// What one speech engine tells the user about its outcomes.
struct SpeechMessages {
    std::string_view no_voice;
    std::string_view no_russian_voice;
    std::string_view speech_error;
    // The time-limit message, around the limit in whole seconds.
    std::string_view time_limit_before;
    std::string_view time_limit_after;
};

inline constexpr SpeechMessages kWindowsSpeechMessages{
    kNoVoiceMessage, kNoRussianVoiceMessage, kSpeechErrorMessage, "Windows Native TTS не завершил озвучку за ",
    " секунд. Проверь голос Windows или выбери WebView Browser API в настройках TTS."};
inline constexpr SpeechMessages kEspeakSpeechMessages{
    kEspeakNoVoiceMessage, kEspeakNoRussianVoiceMessage, kEspeakSpeechErrorMessage, "espeak-ng не завершил озвучку за ",
    " секунд. Проверь espeak-ng и его русский голос или выбери WebView Browser API в настройках TTS."};

inline constexpr std::string_view kDefaultVoicePreference = "ru-RU";
inline constexpr std::chrono::milliseconds kSpeechPollPeriod{50};

// The engine settings of one speech, defaults applied and values clamped.
struct SpeechSettings {
    std::string voice_preference;  // as given; "ru-RU" when none
    std::int32_t rate = 0;         // -10..10
    std::uint32_t volume = 90;     // 0..100
};

SpeechSettings speech_settings(std::optional<std::int32_t> rate, std::optional<std::uint32_t> volume,
                               const std::optional<std::string>& voice);

// 12 s, plus one second per started block of 12 characters that are not white space, at most 90 s.
std::chrono::seconds speech_time_limit(std::string_view text);
std::string time_limit_message(const SpeechMessages& messages, std::chrono::seconds limit);

// A PowerShell single-quoted literal of `text`: trimmed, line breaks as spaces, and every character that
// PowerShell takes for a single quotation mark doubled, so the literal cannot end early.
std::string quote_powershell_string(std::string_view text);

// The PowerShell script (its text; `utf16le_with_bom` gives the bytes of the file).
std::string powershell_speech_script(std::string_view text, const SpeechSettings& settings);

// A POSIX shell single-quoted word of `text`: trimmed, line breaks and NUL as spaces, apostrophes as '\''.
std::string quote_sh_string(std::string_view text);

// espeak-ng's words per minute for a speech rate of -10..10: 175 at 0, three times as fast at 10 and a
// third at -10, within espeak-ng's own range of 80..450.
int espeak_words_per_minute(std::int32_t rate);

// The POSIX `sh` script: picks a Russian espeak-ng voice the way the PowerShell script picks a Windows one
// and speaks the text, which reaches espeak-ng as one argument after "--" and is never read as markup.
std::string posix_speech_script(std::string_view text, const SpeechSettings& settings);

// "morvash-tts-{pid}-{milliseconds since 1970, 0 before it}" and `extension` (".ps1" or ".sh").
std::string speech_script_name(std::int64_t pid, std::int64_t unix_millis, std::string_view extension);

// What an ended script process means: exit code 0 is success; otherwise a marker in its output, else its
// standard error, else its standard output, else the speech-error message (the texts of `messages`).
Result<void> speech_outcome(const SpeechMessages& messages, bool exited_with_zero, std::string_view stdout_text,
                            std::string_view stderr_text);

}  // namespace quellix::tts
