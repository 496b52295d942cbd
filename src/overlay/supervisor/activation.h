#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "overlay/protocol/messages.h"
#include "overlay/supervisor/supervisor.h"
#include "support/result.h"

// The activation on the supervisor's status: begun, delivered to the host, waited for until the host is
// ready and the overlay visible, switched off, waited for until hidden. Every begin and switch-off moves the
// activation generation on, so that stale orders and reports are told apart.
namespace quellix::overlay::supervisor {

inline constexpr std::chrono::seconds kActivateRetryWindow{5};
inline constexpr std::chrono::milliseconds kActivateRetryWait{50};
inline constexpr std::chrono::seconds kReadyTimeout{12};
inline constexpr std::chrono::seconds kVisibleTimeout{5};
inline constexpr std::chrono::seconds kHiddenTimeout{3};

inline constexpr std::string_view kReadyTimeoutText = "Оверлей не успел подготовиться к окну Dota 2.";
inline constexpr std::string_view kVisibleTimeoutText = "Оверлей не появился поверх активного окна Dota 2.";
inline constexpr std::string_view kHiddenTimeoutText = "Оверлей не успел полностью скрыться.";

// Begins a new activation (nothing is sent yet) and answers its generation.
Result<std::uint64_t> begin_overlay_activation(OverlaySupervisorState& state);

// Whether `generation` is the activation that is on.
Result<bool> is_activation_current(OverlaySupervisorState& state, std::uint64_t generation);

// Writes `activate` for `generation`, retrying failed writes for 5 s (a host start wakes the retry early).
// True: delivered and still current; false: overtaken.
Result<bool> send_activate(OverlaySupervisorState& state, std::uint64_t generation);

// Until the host is ready for the overlay (true), or `generation` is overtaken (false); 12 s at most.
Result<bool> wait_overlay_ready(OverlaySupervisorState& state, std::uint64_t generation);
// Until the host reports the overlay of `generation` visible (true), or it is overtaken (false); 5 s at most.
Result<bool> wait_overlay_visible(OverlaySupervisorState& state, std::uint64_t generation);
// Until the host confirms the hide of switch-off `generation`, or something newer overtook it; 3 s at most.
Result<void> wait_overlay_hidden(OverlaySupervisorState& state, std::uint64_t generation);

// Switches the activation off with `reason` and tells the host; answers the new generation (0 when the
// status lock is broken). A host that cannot be written to is no error here.
std::uint64_t deactivate_overlay(OverlaySupervisorState& state, protocol::DeactivateReason reason);
// The same, only while `generation` is current; none when it was not.
Result<std::optional<std::uint64_t>> deactivate_overlay_if_current(OverlaySupervisorState& state,
                                                                   std::uint64_t generation,
                                                                   protocol::DeactivateReason reason);

// What a failed wait answers: the host's last error code or failure reason when there is one, else `message`.
std::string overlay_failure_message(OverlaySupervisorState& state, std::string_view message);

}  // namespace quellix::overlay::supervisor
