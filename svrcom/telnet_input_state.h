#pragma once
// What a telnet terminal's input machine has made of the bytes so far: the
// input state, the user id typed and the logged-on mark. It is carried from
// the loop that read a terminal's logon to the handler that serves the
// terminal afterwards (CTelnetInput::Snapshot and Restore), never with the
// password or a part of one.
#include <cstdint>
#include <string>
#include <vector>

// Input states; the numbers also travel as the second parameter of the
// escape-sequence messages.
enum : int {
    TELNET_STATE_USERID = 1,
    TELNET_STATE_PASSWORD = 2,
    TELNET_STATE_NORMAL = 3,
    TELNET_STATE_AFTER_CR = 4,
    TELNET_STATE_AFTER_ESC = 5,
    TELNET_STATE_ESC_O = 6,
    TELNET_STATE_ESC_BRACKET = 7,
    TELNET_STATE_ESC_BRACKET_1 = 8,  // 9 to 18: ESC [ 1 and a digit 0 to 9
    TELNET_STATE_ESC_BRACKET_2 = 19, // 20 to 29
    TELNET_STATE_ESC_BRACKET_3 = 30, // 31 to 40
    TELNET_STATE_ESC_BRACKET_4 = 41, // 41 to 46: ESC [ 4 to ESC [ 9
    TELNET_STATE_IAC = 47,
    TELNET_STATE_SB = 48,
    TELNET_STATE_SB_TTYPE = 49,
    TELNET_STATE_SB_NAWS = 50,
    TELNET_STATE_SE = 51,
    TELNET_STATE_DO = 52,
    TELNET_STATE_DONT = 53,
    TELNET_STATE_WILL = 54,
    TELNET_STATE_WONT = 55,
    // After ESC ESC: the double escape, unless "[" or "O" follows at once (a
    // terminal's Meta with a cursor or function key), decided by the next
    // byte or by a pause in the input (EndOfBurst).
    TELNET_STATE_ESC_ESC = 56,
};

struct TelnetInputState {
    int inputState = TELNET_STATE_USERID;
    bool loggedOn = false;
    std::string userId;
    // The password was taken (its logon's answer is awaited).
    bool passwordTaken = false;
    // What was typed at the user id prompt and not yet ended by CR.
    std::string input;
    // An unfinished subnegotiation's data, an ESC [ sequence's digits.
    std::string subneg;
    std::vector<uint8_t> decDigits;
    bool operator==(const TelnetInputState&) const = default;
};
