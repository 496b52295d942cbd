#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "support/clock.h"
#include "support/env.h"
#include "support/result.h"
#include "tts/speech_control.h"

// The native speech runner: writes the speech script into a private temporary folder, runs it in a
// process group of its own, polls it every 50 ms, and ends the whole group when the speech goes stale or
// its time limit runs out. Linux runs the `sh` script with espeak-ng.
namespace quellix::tts {

struct NativeSpeechOptions {
    // The temporary folder (TMPDIR, else /tmp), the search path for `sh`, and the child's whole environment.
    const Env& env;
    Clock& clock;
    std::int64_t pid;  // in the script's name
};

// Success when spoken to the end, and when the speech went stale before or while it played; otherwise
// the outcome's message, the time-limit message, or the system's error text.
Result<void> run_native_speech(const SpeechRequest& request, const std::function<bool()>& current,
                               const NativeSpeechOptions& options);

SpeechRunner native_speech_runner(const Env& env, Clock& clock, std::int64_t pid);

// TMPDIR when it names an absolute folder, else /tmp.
std::filesystem::path speech_temp_root(const Env& env);

// Creates `path` with `bytes` only if nothing is there, not even a dangling link; `mode` is its permission.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// A script in a folder of its own (0700, made with an unpredictable name under `root`), the file itself
// 0600. Both are removed when it is destroyed.
class SpeechScriptFile {
public:
    static Result<SpeechScriptFile> create(const std::filesystem::path& root, std::string_view name,
                                           std::string_view bytes);
    SpeechScriptFile(SpeechScriptFile&& other) noexcept;
    SpeechScriptFile& operator=(SpeechScriptFile&&) = delete;
    SpeechScriptFile(const SpeechScriptFile&) = delete;
    ~SpeechScriptFile();

    const std::filesystem::path& path() const { return file_; }

private:
    SpeechScriptFile(std::filesystem::path folder, std::filesystem::path file)
        : folder_(std::move(folder)), file_(std::move(file)) {}
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

}  // namespace quellix::tts
