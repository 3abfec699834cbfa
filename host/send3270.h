#pragma once
// Keystroke strings of scripts in the HLLAPI mnemonic notation ("Send3270"):
// ordinary characters stand for themselves, "@" and one character name a key
// ("@E" Enter, "@1" PF1, "@R" Reset ...), "@A@" and one of F, H, J, Q name
// the alternate keys. The keys go to the session's keyboard one by one,
// optionally paced by the profile's keyboard delay, and the string stops at
// the first key the locked keyboard would refuse; a string holding a reset
// goes through a locked keyboard whole.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The keyboard side of a session that takes keystroke strings.
class IHllapiKeyboard {
public:
    virtual ~IHllapiKeyboard() = default;
    // The TN3270 keyboard is locked by the host.
    virtual bool IsInputInhibited() const = 0;
    // The 3270 adapter's keyboard is locked.
    virtual bool IsAdapterInputInhibited() const = 0;
    // Gives one key code to the session's emulator (under its input lock).
    virtual int Keyput(uint32_t hAcp, int keyCode) = 0;
    virtual std::string GetSessionName() const = 0;
};

// One key of a parsed string and where it starts in the string (the "@" of
// a mnemonic).
struct CHllapiKey {
    int nKeyCode = 0;
    int nPosition = 0;
    bool operator==(const CHllapiKey&) const = default;
};

class CSend3270 {
public:
    static constexpr int kAllSent = -1;
    static constexpr int kResetKey = 0xE1F0;

    // Pauses the calling thread for the given milliseconds.
    using Pause = std::function<void(int milliseconds)>;

    // The keys of a string, in order. Unsupported mnemonics are logged
    // (against the session name) and give no key.
    static std::vector<CHllapiKey> Parse(std::string_view text, const std::string& sessionName);

    // Sends the string's keys to the keyboard. delayMs is the pause before
    // each key (below 0: not set, no pause). Returns kAllSent when every key
    // was given to the keyboard, else the position of the first key that
    // was not.
    static int Send(IHllapiKeyboard& keyboard, std::string_view text, int delayMs, const Pause& pause);

    // The same with the server profile's SEND_3270_KEYBOARD_DELAY and a real
    // pause.
    static int Send(IHllapiKeyboard& keyboard, std::string_view text);

    // The profile's keyboard delay in milliseconds, -1 when not set.
    static int ProfileKeyboardDelay();
};
