/*
 * Decides whether an advice may be spoken and plays accepted speeches one at a time. `speak_text`
 * calls `accept`, which takes a new generation at once, and returns a job that calls `play`; that
 * waits for the playback lock and drops the request if the generation has moved on. Claims take a
 * separate path: they obey the same block flags but use only the register, under its own lock, and
 * leave the generation alone.
 */
#include "tts/speech_control.h"

#include <exception>

#include "support/text.h"
#include "tts/speech_text.h"

namespace quellix::tts {
namespace {

constexpr std::string_view kTaskFailed = "speech task ended abnormally";

}  // namespace

bool claim_entry_matches(const TtsDedupeEntry& entry, std::string_view message_id, std::string_view normalized_text,
                         bool include_text, Clock::Instant now) {
    bool same =
        (entry.message_id && *entry.message_id == message_id) || (include_text && entry.text == normalized_text);
    // The window includes its end, in step with the pruning, which drops only strictly older
    // entries: a claim made at 0 s still matches at 60 s.
    return same && now - entry.claimed_at <= kClaimWindow;
}

bool claim_dedupe_key(ClaimRegister& queue, std::string_view message_id, std::string_view trimmed_text,
                      Clock::Instant now, bool include_text) {
    std::string normalized = normalize_speech_text(trimmed_text);
    if (normalized.empty()) return false;
    // Instants never decrease from front to back, so the first young entry ends the pruning.
    while (!queue.empty() && now - queue.front().claimed_at > kClaimWindow) queue.pop_front();
    // A repeat does not extend the window: claimed at 0 s and refused at 50 s, the same advice is
    // accepted at 61 s.
    for (const auto& entry : queue) {
        if (claim_entry_matches(entry, message_id, normalized, include_text, now)) return false;
    }
    // The new claim goes in before the trim, which takes from the front, so a 101st entry pushes
    // out the oldest.
    queue.push_back(TtsDedupeEntry{std::move(normalized), std::string(message_id), now});
    while (queue.size() > kClaimRegisterLimit) queue.pop_front();
    return true;
}

SpeechState::SpeechState(Clock& clock, SpeechRunner runner) : clock_(clock), runner_(std::move(runner)) {}

void SpeechState::set_block(SpeechBlock bit) {
    // The bit first: a speech accepted after the increment has already seen it.
    block_flags_.fetch_or(static_cast<std::uint8_t>(bit));
    advance_generation();
}

void SpeechState::clear_block(SpeechBlock bit) {
    // `~` works on a promoted int, hence the outer cast: clearing panel (2) masks with 0xFD, so
    // flags of 3 become 1 and speech stays blocked.
    block_flags_.fetch_and(static_cast<std::uint8_t>(~static_cast<std::uint8_t>(bit)));
}

Result<bool> SpeechState::claim(std::string_view advice_message_id, std::string_view text, std::string_view policy) {
    std::string_view trimmed_text = trim_unicode_whitespace(text);
    // The id is trimmed only to test for blank; the register compares it as sent, so "a" and " a"
    // are different ids.
    if (trim_unicode_whitespace(advice_message_id).empty() || trimmed_text.empty() || blocked()) return false;
    bool include_text = false;
    if (policy == "message_and_text") {
        include_text = true;
    } else if (policy != "message_id") {
        return err(std::string(kUnsupportedPolicy));
    }
    try {
        return claims_.with(kDedupeStateUnavailable, [&](ClaimRegister& queue) {
            // Taken under the lock, so the register's instants stay in order.
            Clock::Instant now = clock_.now();
            return claim_dedupe_key(queue, advice_message_id, trimmed_text, now, include_text);
        });
    } catch (const std::exception& e) {
        return err(e.what());
    } catch (...) {
        return err(std::string(kTaskFailed));
    }
}

std::optional<SpeechRequest> SpeechState::accept(std::string_view text, std::optional<std::int32_t> rate,
                                                 std::optional<std::uint32_t> volume,
                                                 std::optional<std::string> voice) {
    std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty() || blocked()) return std::nullopt;
    // Taken only after the checks, so a refused speech does not stop the one that is playing.
    std::uint64_t generation = advance_generation();
    return SpeechRequest{std::string(trimmed), rate, volume, std::move(voice), generation};
}

Result<void> SpeechState::play(const SpeechRequest& request) {
    try {
        // A runner that throws leaves the lock broken for every later speech.
        auto lock = playback_.lock(kPlaybackLockUnavailable);
        if (!lock) return std::move(lock).take_error();
        // Checked after the wait, since newer calls may have come meanwhile: if 1, 2 and 3 queue
        // up, 1 and 2 return success here and only 3 reaches the runner.
        if (generation() != request.generation) return ok();
        // The request's number is copied but the generation is read afresh on each call, so the
        // runner can notice a cancel in mid-speech.
        std::function<bool()> current = [this, mine = request.generation] { return generation() == mine; };
        return runner_(request, current);
    } catch (const std::exception& e) {
        return err(e.what());
    } catch (...) {
        return err(std::string(kTaskFailed));
    }
}

Result<bool> claim_tts_advice(SpeechState& state, std::string_view advice_message_id, std::string_view text,
                              std::string_view tts_dedupe_policy) {
    return state.claim(advice_message_id, text, tts_dedupe_policy);
}

SpeechJob speak_text(SpeechState& state, std::string_view text, std::optional<std::int32_t> rate,
                     std::optional<std::uint32_t> volume, std::optional<std::string> voice) {
    auto request = state.accept(text, rate, volume, std::move(voice));
    // A refused speech still gives a callable job, so callers need no special case.
    if (!request) return [] { return ok(); };
    // The job owns its request but only refers to `state`, which must outlive it.
    return [&state, request = std::move(*request)] { return state.play(request); };
}

void cancel_speech(SpeechState& state) { state.cancel(); }

}  // namespace quellix::tts
