/*
 * Binds three command names to the speech functions, looking up the shared `SpeechState` on each
 * call. Handlers with arguments check them in order and return the first error before they touch
 * that state, so a malformed call neither moves the generation nor records a claim. `speak_text`
 * is split in two: its handler accepts the speech, and the job it returns plays it later. The
 * other two finish inside their handlers.
 */
#include "tts/commands.h"

#include "tts/speech_control.h"

namespace quellix::tts {

shell::CommandTable commands() {
    return {
        shell::asynchronous_command("speak_text",
                                    [](shell::App& app, const shell::Invocation&,
                                       const shell::CommandArgs& args) -> Result<shell::Command::Job> {
                                        auto text = args.string("text");
                                        if (!text) return std::move(text).take_error();
                                        // The result wraps an optional, which is handed on as it
                                        // is: this file sets no default rate.
                                        auto rate = args.optional_i32("rate");
                                        if (!rate) return std::move(rate).take_error();
                                        auto volume = args.optional_u32("volume");
                                        if (!volume) return std::move(volume).take_error();
                                        auto voice = args.optional_string("voice");
                                        if (!voice) return std::move(voice).take_error();
                                        auto speech = app.state<SpeechState>();
                                        if (!speech) return std::move(speech).take_error();
                                        // Taken here, on the main thread, so a later call is always the newer speech.
                                        auto job = speak_text(*speech.value(), text.value(), rate.value(),
                                                              volume.value(), std::move(voice.value()));
                                        // The inner job refers to the state only by reference, so
                                        // the handle from the app is captured beside it for the
                                        // time after this handler has returned.
                                        return shell::Command::Job([speech = speech.value(), job = std::move(job)] {
                                            return shell::null_or_error(job());
                                        });
                                    }),
        shell::command("cancel_speech",
                       [](shell::App& app) -> Result<Json> {
                           auto speech = app.state<SpeechState>();
                           if (!speech) return std::move(speech).take_error();
                           // This only moves the generation on: a waiting job finds itself stale
                           // once it holds the playback lock, and the runner learns of it through
                           // `current()`. Null is therefore answered without waiting for the
                           // playing speech to end.
                           cancel_speech(*speech.value());
                           return Json(nullptr);
                       }),
        shell::command("claim_tts_advice",
                       [](shell::App& app, const shell::Invocation&, const shell::CommandArgs& args) -> Result<Json> {
                           auto id = args.string("adviceMessageId");
                           if (!id) return std::move(id).take_error();
                           auto text = args.string("text");
                           if (!text) return std::move(text).take_error();
                           // A plain string: the claim answers false for blank or blocked advice before it
                           // looks at it.
                           auto policy = args.string("ttsDedupePolicy");
                           if (!policy) return std::move(policy).take_error();
                           auto speech = app.state<SpeechState>();
                           if (!speech) return std::move(speech).take_error();
                           auto claimed = claim_tts_advice(*speech.value(), id.value(), text.value(), policy.value());
                           if (!claimed) return std::move(claimed).take_error();
                           // A refused claim is a successful answer of false; the error path above
                           // is for an unsupported policy or a claim that failed inside.
                           return Json(claimed.value());
                       }),
    };
}

}  // namespace quellix::tts
