#pragma once
// CTelnetParser: the telnet command layer of a VT telnet session's host
// stream. Fed the bytes as they are read, it hands on the host's data (IAC
// IAC as one 0xFF), answers the options the session answers the same way
// every time (refusals, the terminal-type offer, the window size) as reply
// bytes, and reports the commands whose answer depends on the session's
// state (the host's echo answers, its refusal of the terminal type and its
// request for it) as events. Its state lasts between calls, so a command
// split over two reads is handled as one. Subnegotiation data is capped;
// what is over the cap is skipped up to IAC SE.
//
// Everything is called back in the order of the stream, on the caller's
// thread; the parser holds no socket, thread or clock.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Telnet commands and options.
enum : uint8_t {
    TELNET_SE = 240,
    TELNET_GA = 249,
    TELNET_SB = 250,
    TELNET_WILL = 251,
    TELNET_WONT = 252,
    TELNET_DO = 253,
    TELNET_DONT = 254,
    TELNET_IAC = 255,

    TELOPT_BINARY = 0,
    TELOPT_ECHO = 1,
    TELOPT_SGA = 3,
    TELOPT_STATUS = 5,
    TELOPT_SNDLOC = 23,
    TELOPT_TTYPE = 24,
    TELOPT_EOR = 25,
    TELOPT_OUTMRK = 27,
    TELOPT_NAWS = 31,
    TELOPT_TSPEED = 32,
    TELOPT_LFLOW = 33,
    TELOPT_XDISPLOC = 35,
    TELOPT_ENVIRON = 36,
    TELOPT_AUTHENTICATION = 37,
    TELOPT_ENCRYPT = 38,
    TELOPT_NEW_ENVIRON = 39,
    TELOPT_TN3270E = 40,

    TELQUAL_IS = 0,
    TELQUAL_SEND = 1,
};

enum class TelnetEvent {
    WillEcho,         // the host will echo
    WontEcho,         // the host will not echo
    WontTerminalType, // the host refuses the terminal-type option
    TerminalTypeSend, // SB TERMINAL-TYPE SEND IAC SE
};

class ITelnetParserSink {
public:
    virtual ~ITelnetParserSink() = default;
    virtual void OnTelnetData(std::span<const uint8_t> bytes) = 0;
    virtual void OnTelnetReply(std::span<const uint8_t> bytes) = 0;
    virtual void OnTelnetEvent(TelnetEvent event) = 0;
};

class CTelnetParser {
public:
    // Subnegotiation bytes kept at most; more are skipped.
    static constexpr size_t kMaxSubnegotiation = 64;

    explicit CTelnetParser(ITelnetParserSink& sink) : m_sink(sink) {}

    // The window size sent for DO WINDOW-SIZE.
    void SetWindowSize(int columns, int rows)
    {
        m_nColumns = columns;
        m_nRows = rows;
    }
    void Feed(std::span<const uint8_t> bytes);
    // A new connection starts in the data state.
    void Reset();

    // The option's name in log lines, or none.
    static const char* OptionName(uint8_t option);

private:
    enum class State { Data, Iac, Option, SbOption, SbData, SbIac };

    void OnIacByte(uint8_t byte);
    void OnOption(uint8_t command, uint8_t option);
    void OnWill(uint8_t option);
    void OnWont(uint8_t option);
    void OnDo(uint8_t option);
    void OnDont(uint8_t option);
    void EndSubnegotiation();
    void Reply(std::initializer_list<uint8_t> bytes);
    void Event(TelnetEvent event);
    void FlushData();

    ITelnetParserSink& m_sink;
    State m_state = State::Data;
    uint8_t m_command = 0;
    uint8_t m_sbOption = 0;
    bool m_sbOverflow = false;
    std::vector<uint8_t> m_sb;
    std::vector<uint8_t> m_data; // host data not yet handed on
    int m_nColumns = 80;
    int m_nRows = 24;
};
