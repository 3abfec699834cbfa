#pragma once
// The client settings a console reads: the client profile's console switches
// and key remappings, the keyboard settings and the session font of the
// client configuration. Taken as values when the console starts, so the
// console core needs neither object (nor the registry) itself.
#include "consol/key_coding.h"

#include <cstdint>
#include <string>

class CKvnClientConfig;
class CKvnClientProfile;

namespace kvn::consol {

struct ConsoleSettings {
    bool beep3270 = false;    // ENABLE_3270_BEEP "Y"
    bool cursorBlink = true;  // ENABLE_CURSOR_BLINK
    bool cursorBlock = false; // ENABLE_CURSOR_BLOCK
    KeyRemaps remaps;
    uint32_t keyboardLayout = KEYBOARD_QEL101_US;
    uint32_t hostLanguage = 2;
    std::string sessionFont = "Lucida Console";

    // From the process's profile and configuration; either may be null (its
    // defaults stay).
    static ConsoleSettings FromClient(const CKvnClientProfile* profile, const CKvnClientConfig* config);
};

} // namespace kvn::consol
