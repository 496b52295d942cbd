#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/clock.h"
#include "support/guarded.h"
#include "support/result.h"

// What gates speech in the overlay host: the claim register that lets an advice be spoken once a minute,
// the speech generation that makes older speeches stale, the block flags, and the playback lock that lets
// one speech play at a time.
namespace quellix::tts {

inline constexpr std::string_view kUnsupportedPolicy = "Unsupported TTS dedupe policy";
inline constexpr std::string_view kDedupeStateUnavailable = "TTS dedupe state is unavailable";
inline constexpr std::string_view kPlaybackLockUnavailable = "TTS playback lock is unavailable";

inline constexpr std::chrono::seconds kClaimWindow{60};
inline constexpr std::size_t kClaimRegisterLimit = 100;

// The bits of the block flags. Any bit set means blocked.
enum class SpeechBlock : std::uint8_t { lifecycle = 1, panel = 2, voice = 4 };

struct TtsDedupeEntry {
    std::string text;                       // normalised
    std::optional<std::string> message_id;  // as the page sent it, untrimmed
    Clock::Instant claimed_at;
};

using ClaimRegister = std::deque<TtsDedupeEntry>;

// One accepted speech, as handed to a blocking worker.
struct SpeechRequest {
    std::string text;  // trimmed, not empty
    std::optional<std::int32_t> rate;
    std::optional<std::uint32_t> volume;
    std::optional<std::string> voice;
    std::uint64_t generation = 0;
};

// Speaks one request and returns once it has ended, or, with success, soon after `current()` turns false.
using SpeechRunner = std::function<Result<void>(const SpeechRequest& request, const std::function<bool()>& current)>;

// The matching rule of the register: by id (an entry without one never matches by id), or also by
// normalised text, and only within the claim window.
bool claim_entry_matches(const TtsDedupeEntry& entry, std::string_view message_id, std::string_view normalized_text,
                         bool include_text, Clock::Instant now);

// Prunes the entries older than the window, then answers false for a duplicate (which keeps its old instant)
// or records the claim and answers true. The register holds at most 100 entries afterwards.
bool claim_dedupe_key(ClaimRegister& queue, std::string_view message_id, std::string_view trimmed_text,
                      Clock::Instant now, bool include_text);

// One per overlay-host process, registered as its managed state with the native runner; tests make their
// own with a fake clock and runner.
// Every member may be called from any thread.
class SpeechState {
public:
    SpeechState(Clock& clock, SpeechRunner runner);
    SpeechState(const SpeechState&) = delete;
    SpeechState& operator=(const SpeechState&) = delete;

    // The speech generation: 0 at start, moved on by one (wrapping) by every accepted speech, every cancel,
    // every setting of a block bit and the host's shutdown.
    std::uint64_t generation() const { return generation_.load(); }
    // Moves it on; answers the new value.
    std::uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }

    // The block flags: 1 at start (lifecycle blocked).
    std::uint8_t block_flags() const { return block_flags_.load(); }
    bool blocked() const { return block_flags() != 0; }
    // Setting a bit moves the generation on every time, also when it was set already, so the speech that
    // plays stops and waiting ones turn stale. Clearing leaves the generation alone.
    void set_block(SpeechBlock bit);
    void clear_block(SpeechBlock bit);
    void publish_block(SpeechBlock bit, bool blocked) { blocked ? set_block(bit) : clear_block(bit); }

    // The bodies of the commands.
    Result<bool> claim(std::string_view advice_message_id, std::string_view text, std::string_view policy);
    // The command-thread half of a speech: none when the text is blank or speech is blocked (answered with
    // null, the generation untouched); otherwise the request, holding the generation it took.
    std::optional<SpeechRequest> accept(std::string_view text, std::optional<std::int32_t> rate,
                                        std::optional<std::uint32_t> volume, std::optional<std::string> voice);
    // The blocking half: waits for the playback lock and plays the request if it is still current.
    Result<void> play(const SpeechRequest& request);
    void cancel() { advance_generation(); }

private:
    Clock& clock_;
    SpeechRunner runner_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint8_t> block_flags_{1};
    Guarded<ClaimRegister> claims_;
    Guarded<std::monostate> playback_;
};

// The work that `speak_text` leaves for a blocking worker.
using SpeechJob = std::function<Result<void>()>;

// `claim_tts_advice`: main thread. True when this advice may be spoken now.
Result<bool> claim_tts_advice(SpeechState& state, std::string_view advice_message_id, std::string_view text,
                              std::string_view tts_dedupe_policy);

// `speak_text`: call on the command thread when the call arrives, so the generation follows the order of
// the calls; run the returned job on a blocking worker and answer null on success, else its error text.
SpeechJob speak_text(SpeechState& state, std::string_view text, std::optional<std::int32_t> rate,
                     std::optional<std::uint32_t> volume, std::optional<std::string> voice);

// `cancel_speech`: main thread; never fails.
void cancel_speech(SpeechState& state);

}  // namespace quellix::tts
