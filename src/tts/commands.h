#pragma once

#include "shell/commands.h"

// The overlay host's speech commands, over the `SpeechState` state that the mode registers.
namespace quellix::tts {

// `speak_text` (asynchronous), `cancel_speech`, `claim_tts_advice`.
shell::CommandTable commands();

}  // namespace quellix::tts
