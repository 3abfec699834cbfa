/*
 * Holds the parts of the session functions that need no live session: key-string translation,
 * console names and status words. Each result depends on the arguments alone, so there is no
 * shared state and no required order of calls. StatusTakesText lists the same AVAILABLE words that
 * StatusWord can return, so the two must be changed together.
 */
#include "rexx/rexx_host_session.h"

// Makes one pass from left to right, looking one byte ahead at an at sign. "a@Eb" on type 2 gives
// 0x61, 0xE086, 0x62. Bytes from 0x80 up become 0xFF80 to 0xFFFF, so they cannot be mistaken for
// the 0xE0xx key codes.
std::vector<int> TranslateKeyString(const std::string& keys, int emulType)
{
    std::vector<int> codes;
    // No escape yields more codes than it has bytes, so the input length is an upper bound.
    codes.reserve(keys.size());
    const bool ascii = emulType >= 2 && emulType <= 6;
    const size_t n = keys.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = keys[i];
        // An at sign right after an at sign (the ordinary second one of a
        // pair) starts no escape, though it still begins a pair.
        const bool afterAt = i > 0 && keys[i - 1] == '@';
        // "@@E" gives "@" and "E". In "@@@E" the third at sign follows a pair and has no partner,
        // so it is ordinary: "@", "@", "E". A final at sign has no next byte and also falls
        // through to the ordinary case.
        if (c == '@' && i + 1 < n && (keys[i + 1] == '@' || !afterAt)) {
            const char next = keys[i + 1];
            if (next == '@') {
                // "@@": the second one is an ordinary character.
                codes.push_back('@');
                ++i;
                continue;
            }
            ++i;
            // Digits and letters fill one run without a gap: "1" is 0xE001, "9" 0xE009, "a"
            // 0xE00A, "o" 0xE018. Case matters: "e" is 0xE00E while "E" is Enter.
            if (next == '$')
                codes.push_back(0xE080);
            else if (next >= '1' && next <= '9')
                codes.push_back(0xE001 + (next - '1'));
            else if (next >= 'a' && next <= 'o')
                codes.push_back(0xE00A + (next - 'a'));
            else if (next == 'E')
                codes.push_back(ascii ? REXX_KEY_ENTER_ASCII : REXX_KEY_ENTER_3270);
            // Any other byte is dropped with the escape.
            continue;
        }
        // The signed byte widened to 16 bits, kept as its unsigned value.
        codes.push_back(static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(c))));
    }
    return codes;
}

// The beeper flag counts only for types 13 and 28, telnetVt only for 19 to 21. Type 20 with
// telnetVt gives "Telnet Session".
std::string ConsoleTypeName(int consoleType, bool beeper, bool telnetVt)
{
    switch (consoleType) {
    case 2:
    case 12:
        return "VTAM Terminal";
    case 3:
        return "3090 Console";
    case 4:
        return "308x Console";
    case 5:
        return "43xx Console";
    case 6:
        return "Amdahl 5880";
    case 7:
        return "Amdahl 5890";
    case 8:
        return "Amdahl MOC/SPIA";
    case 9:
        return "HDS EX/CF Console";
    case 10:
        return "Standalone Terminal";
    case 13:
    case 28:
        return beeper ? "MVS Console/Beeper" : "MVS Console";
    case 14:
        return "3151 Terminal";
    case 15:
        return "ES9000 3151 Console";
    case 16:
        return "AS400 3151 Console";
    case 17:
        return "QEL3745 3151 Console";
    case 18:
        return "VT Terminal";
    case 19:
        return telnetVt ? "Telnet Session" : "VT100 Terminal";
    case 20:
        return telnetVt ? "Telnet Session" : "VT220 Terminal";
    case 21:
        return telnetVt ? "Telnet Session" : "VT420 Terminal";
    case 22:
        return "Tandem 6530 Terminal";
    case 23:
        return "HP 2392 Terminal";
    case 24:
        return "HMC Console";
    case 25:
        return "Glass Teletype Terminal";
    case 26:
        return "Message Collector";
    case 27:
        return "UNIX 3151 Console";
    default:
        return {};
    }
}

// The tests run from the broadest to the narrowest and the first match wins: life-cycle state,
// then connection, then negotiation and failure, then keyboard.
std::string StatusWord(const RexxStatusFacts& facts)
{
    switch (facts.state) {
    case 1:
        return "UNAVAILABLE-ALLOCATING";
    case 2:
        return "UNAVAILABLE-STARTING";
    case 3:
        break;
    case 4:
        return "UNAVAILABLE-STOPPING";
    case 5:
        return "UNAVAILABLE-STOPPED";
    // State 6 and any value outside 1 to 6 end here.
    default:
        return "UNAVAILABLE-FAILED";
    }
    const char* keyboard = facts.keyboardLocked ? "AVAILABLE-KEYBOARDLOCKED" : "AVAILABLE-KEYBOARDUNLOCKED";
    switch (facts.kind) {
    case RexxStatusFacts::Telnet:
    case RexxStatusFacts::Tn3270:
        if (facts.connecting)
            return "UNAVAILABLE-CONNECTING";
        if (!facts.connected)
            return "UNAVAILABLE-DISCONNECTED";
        // A connected telnet session is done here; negotiating and failed are looked at only for
        // TN3270.
        if (facts.kind == RexxStatusFacts::Telnet)
            return "AVAILABLE-RUNNING";
        if (facts.negotiating)
            return "UNAVAILABLE-NEGOTIATING";
        if (facts.failed)
            return "UNAVAILABLE-FAILED";
        return keyboard;
    case RexxStatusFacts::Adapter3270:
        return keyboard;
    default:
        return "AVAILABLE-RUNNING";
    }
}

// Compares the whole word, so it must be asked before any screen text is appended.
bool StatusTakesText(const std::string& word)
{
    return word == "AVAILABLE-RUNNING" || word == "AVAILABLE-KEYBOARDLOCKED" || word == "AVAILABLE-KEYBOARDUNLOCKED";
}
