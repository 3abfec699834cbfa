/*
 * Turns a keystroke string into key codes that remember where they started, then gives them to a
 * keyboard one at a time. Parsing finishes before the first key is sent, because Send must know
 * whether a reset occurs anywhere in the string. That and the lock state at that moment choose
 * between two loops: one sends everything regardless of locks, the other checks the locks before
 * each key and returns the position where it stopped. The short form of Send adds the profile's
 * delay and a real sleep.
 */
#include "host/send3270.h"

#include "basui/kvn_server_profile.h"
#include "emul2/emul_keys.h"
#include "acp/ansi_oem.h"
#include "log/trace.h"

#include <chrono>
#include <thread>

namespace {

// Listing such a character with this code lets the lookup succeed, so Parse skips it silently; a
// character missing from the table is logged as an error.
constexpr int kNoKey = 0; // a mnemonic that names no key and is not an error

// "@" and one character.
struct Mnemonic {
    char ch;
    int nKeyCode;
};

// Case matters: "x" is PA1 while "X" is system request. "A" and "@" are absent because Parse
// handles them before the lookup. Codes from 0x20 to 0xFF, such as the one for "|", later go
// through Send's character translation; enter, 0x1E, lies below that range.
constexpr Mnemonic s_mnemonics[] = {
    {'1', 0xE001}, {'2', 0xE002}, {'3', 0xE003}, {'4', 0xE004}, {'5', 0xE005},
    {'6', 0xE006}, {'7', 0xE007}, {'8', 0xE008}, {'9', 0xE009},
    {'a', 0xE00A}, {'b', 0xE00B}, {'c', 0xE00C}, {'d', 0xE00D}, {'e', 0xE00E},
    {'f', 0xE00F}, {'g', 0xE010}, {'h', 0xE011}, {'i', 0xE012}, {'j', 0xE013},
    {'k', 0xE014}, {'l', 0xE015}, {'m', 0xE016}, {'n', 0xE017}, {'o', 0xE018},
    {'x', 0xE220}, {'y', 0xE221}, {'z', 0xE222}, // PA1 to PA3
    {'0', 0xE0C2},                               // home
    {'<', 0xE0C8}, {'L', 0xE0C8},                // cursor left
    {'Z', 0xE0C9},                               // cursor right
    {'U', 0xE0C6}, {'V', 0xE0C7},
    {'B', 0xE091}, {'T', 0xE085},
    {'C', 0xE201},                               // clear
    {'D', 0xE0C1},                               // delete
    {'E', 0x001E},                               // enter
    {'F', 0xE20A},                               // erase to end of field
    {'I', 0xE0C0},                               // insert
    {'N', 0xE086},                               // new line
    {'R', CSend3270::kResetKey},                 // reset
    {'$', 0xE080}, {'W', 0xE080},                // escape
    {'X', 0xE081},                               // system request
    {'Y', 0xE202},
    {'|', 0x005D},                               // the character "]"
    {'H', kNoKey}, {'J', kNoKey}, {'Q', kNoKey},
};

// "@A@" and one character.
constexpr Mnemonic s_altMnemonics[] = {
    {'F', 0xE20B},
    {'H', 0xE081}, // system request
    {'J', 0xE209}, // cursor select
    {'Q', 0xE206}, // attention
};

template <size_t N>
const Mnemonic* FindMnemonic(const Mnemonic (&table)[N], char ch)
{
    for (const Mnemonic& m : table) {
        if (m.ch == ch)
            return &m;
    }
    return nullptr;
}

} // namespace

// Each step adds at most one key and moves i forward, so positions strictly increase. "A@1@A@QB"
// gives "A" at 0, 0xE001 at 1, 0xE206 at 3 and "B" at 7.
std::vector<CHllapiKey> CSend3270::Parse(std::string_view text, const std::string& sessionName)
{
    KVN_TRACE(TRACE_MASK_HOST, "CSend3270::Parse");
    std::vector<CHllapiKey> keys;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const int pos = static_cast<int>(i);
        const char c = text[i];
        // The cast to uint8_t below keeps codes above 0x7F positive where char is signed; a
        // negative code would miss the translation range in Send.
        if (c != '@' || i + 1 == n) {
            // An ordinary character, or an "@" at the end, stands for itself.
            keys.push_back({static_cast<uint8_t>(c), pos});
            ++i;
            continue;
        }
        const char next = text[i + 1];
        // Both characters are consumed, so "@@E" is an "@" and the letter "E", not enter.
        if (next == '@') {
            keys.push_back({'@', pos});
            i += 2;
            continue;
        }
        if (next == 'A') {
            // Four characters are needed. In "@A@" the first two are dropped and the last "@" then
            // stands for itself at position 2.
            if (i + 3 < n && text[i + 2] == '@') {
                const char alt = text[i + 3];
                if (const Mnemonic* m = FindMnemonic(s_altMnemonics, alt))
                    keys.push_back({m->nKeyCode, pos});
                else
                    KVN_LOG(LOG_ERROR, "Non-Supported HLLAPI sequence: @A@%c Session: %s", alt, sessionName.c_str());
                // An unknown sequence is skipped whole too, so the "@1" in "@A@1" is not read
                // again as a key.
                i += 4;
            } else {
                i += 2; // "@A" without its "@x" gives no key
            }
            continue;
        }
        if (const Mnemonic* m = FindMnemonic(s_mnemonics, next)) {
            if (m->nKeyCode != kNoKey)
                keys.push_back({m->nKeyCode, pos});
        } else {
            KVN_LOG(LOG_ERROR, "Non-Supported HLLAPI character: %c Session: %s", next, sessionName.c_str());
        }
        i += 2;
    }
    return keys;
}

int CSend3270::Send(IHllapiKeyboard& keyboard, std::string_view text, int delayMs, const Pause& pause)
{
    KVN_TRACE(TRACE_MASK_HOST, "CSend3270::Send");
    std::vector<CHllapiKey> keys = Parse(text, keyboard.GetSessionName());
    bool hasReset = false;
    for (CHllapiKey& key : keys) {
        // Only character codes are translated; the 0xE000 key codes and enter pass unchanged. For
        // example, 0xE9 becomes 0x82.
        if (key.nKeyCode >= 0x20 && key.nKeyCode <= 0xFF) {
            const int oem = AnsiToOemChar(static_cast<uint8_t>(key.nKeyCode));
            if (oem != key.nKeyCode) {
                KVN_LOG(LOG_STATE, "Character translated from %s to %s",
                        kvn::emul::KeyForLog(static_cast<uint32_t>(key.nKeyCode)).c_str(),
                        kvn::emul::KeyForLog(static_cast<uint32_t>(oem)).c_str());
                key.nKeyCode = oem;
            }
        }
        hasReset = hasReset || key.nKeyCode == kResetKey;
    }
    // Either keyboard's lock, seen once the string is parsed.
    const bool inhibited = keyboard.IsInputInhibited() || keyboard.IsAdapterInputInhibited();

    if (delayMs < 0) {
        KVN_LOG(LOG_TRACE, "Send3270 keyboard delay not defined");
        delayMs = 0;
    } else {
        KVN_LOG(LOG_TRACE, "Send3270 keyboard delay defined: %d ms", delayMs);
    }
    // The callback may be empty, and calling an empty std::function would throw.
    const auto pauseBeforeKey = [&] {
        if (delayMs > 0) {
            KVN_LOG(LOG_STATE, "Pausing %d ms...", delayMs);
            if (pause)
                pause(delayMs);
        }
    };

    // Locks are not looked at again here, and keys ahead of the reset are sent as well: "AB@R"
    // gives A, B and then the reset.
    if (hasReset && inhibited) {
        KVN_LOG(LOG_STATE, "Reset required for input inhibited condition.");
        for (const CHllapiKey& key : keys) {
            KVN_LOG(LOG_STATE, "Reset required");
            pauseBeforeKey();
            keyboard.Keyput(0, key.nKeyCode);
        }
        return kAllSent;
    }
    for (const CHllapiKey& key : keys) {
        // Checked for every key because the one just sent may have locked the keyboard, and ahead
        // of the pause so that a refused key costs no wait. If "AB@E" locks after B, the result is
        // 2, the "@".
        if (keyboard.IsInputInhibited() || keyboard.IsAdapterInputInhibited()) {
            KVN_LOG(LOG_STATE, "Keyboard locked. Interrupting input");
            return key.nPosition;
        }
        KVN_LOG(LOG_STATE, "Keyboard unlocked");
        pauseBeforeKey();
        keyboard.Keyput(0, key.nKeyCode);
    }
    return kAllSent;
}

int CSend3270::Send(IHllapiKeyboard& keyboard, std::string_view text)
{
    // The sleeps block the caller: ten keys at 50 ms take at least half a second.
    return Send(keyboard, text, ProfileKeyboardDelay(),
                [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
}

int CSend3270::ProfileKeyboardDelay()
{
    // The cast gives null both for a missing profile and for one of another type, so either case
    // yields -1.
    const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
    return profile ? profile->m_nSend3270KeyboardDelay : -1;
}
