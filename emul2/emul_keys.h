#pragma once
// Key codes as the session and every emulator see them: the low 16 bits are
// the ACP key code, the high 16 bits modifier flags (0x20000 Ctrl).
#include <cstdint>
#include <string>

namespace kvn::emul {

constexpr int kKeyCtrlFlag = 0x20000;

// Ctrl+letter, Alt+letter and Alt+digit codes become the plain character they
// combine; only the low 16 bits change, so the Ctrl flag still applies.
int RemapCombinedKey(int key);

// How a key appears in a log line. A key that carries a character (a typed
// letter, digit, sign or national character, alone or combined with Alt) is
// written as "char" and never with its value: it may be part of a password.
// Function, cursor, attention and control keys, and control bytes, keep their
// code as "0x%x". Raw bytes typed at a terminal follow the same rule.
std::string KeyForLog(uint32_t key);

// True when KeyForLog hides the key's value.
bool KeyCarriesCharacter(uint32_t key);

} // namespace kvn::emul
