#pragma once
// The nine functions of the speech engine ("TextTalk.dll"), looked up by name
// at run time. Each returns 0 on success or the engine's code. ch is the
// board channel the engine speaks on; a termination list ends speaking as
// it ends a play.
#include "sim/voice/voice_board.h"

#include <cstdint>

using PfnTtsOpen = int32_t (*)(int32_t ch);
using PfnTtsClose = int32_t (*)(int32_t ch);
using PfnTtsSetting = int32_t (*)(int32_t ch, int32_t value); // volume, rate, pitch, voice, context
using PfnTtsSpeakBuffer = int32_t (*)(int32_t ch, const char* text, const VbTermination* list);
using PfnTtsSpeakFile = int32_t (*)(int32_t ch, const char* path, const VbTermination* list);
