// The hostile operator's road on an installed test-build server (ASan and
// UBSan): three logged-on users, one with no authority (OPER), one that
// may only read (READER) and the administrator, each with the Message
// Collector, the telnet VT session to telnetd and the TN3270 session to
// Hercules selected, send every message id a client may send, once
// well-formed and once hostile: the body cut short, lengths and counts of 0
// and 0x7fffffff, past the end of the body, handles of a session only
// another user selected (UNIX2, the administrator's) and of no session.
// Each row runs as the user whose road it is about: keys and key strings
// as a user who may type, a buffer dump, a telnet operation and a
// deselection as the read-only user (the telnet operation stops at the
// connection, the others pass for it as for any other),
// the log level, script, configuration file and reload requests as the
// administrator (the others are refused at once), a restart, log-offs of
// others and second logons as the user without authority (the
// administrator's restart would end the road). Rows told by name follow
// the roads of the telnet operations: a read-only user's disconnect and
// connect elsewhere, a connect elsewhere without the configuration
// authority, and connects to a host that never answers. Before the rows a
// stranger's second logon leaves while its answer is held back after a
// failed one; after them every connection ends in the middle of a batch of
// its rows; a new administrator logon is answered, the server stops with
// status 0, its output holds no sanitizer report, its configuration files
// are as they were and no log holds a password. Before the connections
// end, the user without authority floods the administrator, who does not
// read, with message boxes: the administrator's connection stays.
//
// Nothing waits for time: after each row a request the user's thread
// answers (the log level) and a buffer dump to each selected session (its
// "Buffer dump requested" line) show that the connection's reader, its
// user's thread and the sessions' threads handled everything before them.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_client_ids.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_file.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_user.h"
#include "config/server_config_files.h"
#include "device/device_tcpip.h"
#include "platform/bytes.h"
#include "platform/tcp_socket.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace acceptance {
namespace {

using Bytes = std::vector<uint8_t>;

const char* const kOperPassword = "N0Auth0r";
const char* const kReaderPassword = "Re4d0nly";
const char* const kNewPassword = "Chang3dPw";
// A session handle no session has (session handles are small; 4092-4095
// and 0x7FFF have meanings of their own).
constexpr uint32_t kNoSession = 3000;
// The session handle of requests that are for no session.
constexpr uint32_t kNoRoute = 0x7FFF;
// The log level the profile sets ("STATE") as a log level request names it.
constexpr uint32_t kStateLevel = 1100;

enum class Who { Admin, Oper, Reader };

const char* NameOf(Who who)
{
    switch (who) {
    case Who::Admin: return "ADMINISTRATOR";
    case Who::Oper: return "OPER";
    case Who::Reader: return "READER";
    }
    return "";
}

// ---------------------------------------------------------------------------
// Messages as bytes

Bytes Header(uint32_t id, uint32_t cbLength, uint32_t hAcp, uint32_t lparam)
{
    kvn::ByteWriter w;
    AcpHeader{id, cbLength, hAcp, lparam}.Write(w);
    return w.take();
}

Bytes Immediate(uint32_t id, uint32_t hAcp, uint32_t lparam)
{
    return Header(id, CAcpBuf::kHeaderSize, hAcp, lparam);
}

Bytes Extended(uint32_t id, uint32_t hAcp, uint32_t lparam, const Bytes& body)
{
    Bytes image = Header(id, static_cast<uint32_t>(CAcpBuf::kHeaderSize + body.size()), hAcp, lparam);
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

// The image of a built message; the message is released.
Bytes ImageOf(CAcpBuf* message)
{
    if (!message)
        return {};
    Bytes image = message->Image();
    message->Release();
    return image;
}

void PutU32(Bytes& image, size_t at, uint32_t value)
{
    for (int i = 0; i < 4 && at + i < image.size(); ++i)
        image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32(const Bytes& image, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && at + i < image.size(); ++i)
        v |= static_cast<uint32_t>(image[at + i]) << (8 * i);
    return v;
}

constexpr size_t kLengthAt = 8;
constexpr size_t kHandleAt = 12;
constexpr size_t kLparamAt = 16;

Bytes WithHandle(Bytes image, uint32_t hAcp)
{
    PutU32(image, kHandleAt, hAcp);
    return image;
}

// The hostile forms of a well-formed message: the header's lparam 0 and
// 0x7fffffff; each length or count word at `words` 0 and 0x7fffffff; the
// body cut to half its fixed part (the header's length telling the truth);
// and, given handles, the message sent with each of them.
std::vector<Bytes> Hostile(const Bytes& well, const std::vector<size_t>& words,
                           const std::vector<uint32_t>& handles = {})
{
    std::vector<Bytes> out;
    for (uint32_t value : {0u, 0x7fffffffu}) {
        Bytes b = well;
        PutU32(b, kLparamAt, value);
        out.push_back(std::move(b));
        for (size_t at : words) {
            Bytes w = well;
            PutU32(w, at, value);
            out.push_back(std::move(w));
        }
    }
    if (well.size() > CAcpBuf::kHeaderSize) {
        const size_t body = well.size() - CAcpBuf::kHeaderSize;
        Bytes cut(well.begin(), well.begin() + static_cast<std::ptrdiff_t>(CAcpBuf::kHeaderSize + body / 2));
        PutU32(cut, kLengthAt, static_cast<uint32_t>(cut.size()));
        out.push_back(std::move(cut));
    } else {
        // A header-only message with a body it has no use for.
        Bytes padded = well;
        padded.resize(padded.size() + 8, 0xEE);
        PutU32(padded, kLengthAt, static_cast<uint32_t>(padded.size()));
        out.push_back(std::move(padded));
    }
    for (uint32_t hAcp : handles)
        out.push_back(WithHandle(well, hAcp));
    return out;
}

// ---------------------------------------------------------------------------
// The log, read from where the last look ended

class LogCount {
public:
    LogCount(fs::path file, std::string text) : m_file(std::move(file)), m_text(std::move(text)) {}
    // How many times the text stands in the log so far.
    size_t Now()
    {
        std::ifstream in(m_file, std::ios::binary);
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        if (size < 0)
            return m_count;
        if (static_cast<uint64_t>(size) < m_offset) // a new log began
            m_offset = 0, m_carry.clear();
        in.seekg(static_cast<std::streamoff>(m_offset));
        std::string fresh(static_cast<size_t>(size) - m_offset, '\0');
        in.read(fresh.data(), static_cast<std::streamsize>(fresh.size()));
        fresh.resize(static_cast<size_t>(in.gcount()));
        m_offset += fresh.size();
        std::string text = m_carry + fresh;
        size_t at = 0;
        for (size_t hit = text.find(m_text); hit != std::string::npos; hit = text.find(m_text, at)) {
            ++m_count;
            at = hit + m_text.size();
        }
        const size_t keep = std::min(text.size() - std::min(text.size(), at), m_text.size() - 1);
        m_carry = text.substr(text.size() - keep);
        return m_count;
    }
    bool WaitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        return Eventually([&] { return Now() >= count; }, limit);
    }

private:
    fs::path m_file;
    std::string m_text;
    size_t m_offset = 0;
    size_t m_count = 0;
    std::string m_carry;
};

// ---------------------------------------------------------------------------
// The users

struct Operator {
    Who who = Who::Oper;
    std::unique_ptr<AcpOperator> acp;
    uint32_t hUser = 0;
    std::vector<uint32_t> selected; // session handles
    // Whether the user's thread still answers requests (a second logon on
    // the connection leaves the user logged on no more).
    bool answers = true;
    uint16_t request = 0x100;

    svrcomtest::AcpTestClient& Client() { return acp->Client(); }
    uint32_t Handle(uint32_t hSession) { return CAcp::MakeAcpHandle(hSession, ++request); }
};

struct Sessions {
    uint32_t collector = 0;
    uint32_t vt = 0;
    uint32_t mvs = 0;
    uint32_t other = 0; // UNIX2, selected by the administrator alone
};

struct Road;

// One row: the id, well-formed or hostile, the user whose road it is, and
// the messages; `answered` waits for what the row itself gets back.
struct Row {
    uint32_t id = 0;
    bool hostile = false;
    Who who = Who::Oper;
    std::function<std::vector<Bytes>(Road&, Operator&)> messages;
    std::function<bool(Road&, Operator&, const std::vector<Bytes>&)> answered = {};
    // Runs before the messages are sent.
    std::function<void(Road&)> prepare = {};
    // The row leaves its user logged on no more.
    bool endsLogon = false;
    // The server ends the connection at the row's last message.
    bool endsConnection = false;
    // Left out of the batch each connection ends in.
    bool notInBatch = false;
    // A row of a road told by name beside the two rows of each id.
    const char* scenario = nullptr;
};

struct Road {
    KvserverRig& rig;
    Sessions sessions;
    int telnetdPort = 0;
    int herculesPort = 0;
    std::map<Who, Operator*> users;
    // The lines of level requests of the profile's level the main thread
    // logs (only while its log is at that level).
    LogCount levelLines;
    size_t levelLinesBefore = 0;
    LogCount readOnlyLines;
    size_t readOnlyLinesBefore = 0;
    LogCount replacedLines;
    size_t replacedLinesBefore = 0;
    std::chrono::steady_clock::time_point rowStart;
    // A listener that accepts nothing and says whether a connection came
    // to it, and one whose queue is full (a host that never answers).
    kvn::TcpSocket* attacker = nullptr;
    int silentPort = 0;

    // Each selected session of the user, with `make` (a message for one
    // session handle).
    static std::vector<Bytes> ToEach(Operator& op, const std::function<Bytes(uint32_t)>& make)
    {
        std::vector<Bytes> out;
        for (uint32_t h : op.selected)
            out.push_back(make(h));
        return out;
    }
    // Well-formed: to each selected session. Hostile: its hostile forms to
    // each selected session, and the well-formed one to another user's
    // session, to no session and to the no-route handle.
    std::vector<Bytes> SessionRow(Operator& op, bool hostile, const std::function<Bytes(uint32_t)>& make,
                                  const std::vector<size_t>& words = {})
    {
        if (!hostile)
            return ToEach(op, make);
        std::vector<Bytes> out;
        for (uint32_t h : op.selected) {
            std::vector<Bytes> forms = Hostile(make(h), words);
            out.insert(out.end(), forms.begin(), forms.end());
        }
        out.push_back(make(sessions.other));
        out.push_back(make(kNoSession));
        out.push_back(make(kNoRoute));
        return out;
    }
};

// Waits for a catalogue message (number at 24) on the connection.
bool WaitForCatalogue(Operator& op, uint32_t number)
{
    for (;;) {
        svrcomtest::AcpReceived m;
        if (!op.acp->WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENTEX, &m))
            return false;
        if (m.U32(24) == number)
            return true;
    }
}

// Waits for the answer of the id to the request handle.
bool WaitForAnswer(Operator& op, uint32_t msgid, uint32_t hAcp, svrcomtest::AcpReceived* answer = nullptr)
{
    for (;;) {
        svrcomtest::AcpReceived m;
        if (!op.acp->WaitFor(msgid, &m))
            return false;
        if (m.hAcp == hAcp) {
            if (answer)
                *answer = m;
            return true;
        }
    }
}

// Waits for the telnet operation notice of the session with the operation
// and port (any port when 0; others before it are passed over).
bool WaitForTelnetNotice(Operator& op, uint32_t hSession, uint32_t operation, uint32_t port)
{
    for (;;) {
        svrcomtest::AcpReceived m;
        if (!op.acp->WaitFor(ACP_MESSAGE_TELNETOPERATION, &m))
            return false;
        if ((m.hAcp & 0xFFFF) == hSession && m.U32(24) == operation && (port == 0 || m.U32(28) == port))
            return true;
    }
}

// Whether a connection waits on the listener.
bool ConnectionWaiting(kvn::TcpSocket& listener)
{
    pollfd p{listener.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

Bytes TelnetRequest(Operator& op, uint32_t hSession, uint32_t operation, int port)
{
    return ImageOf(CAcpTelnetOperation::Create(op.Handle(hSession), operation, "127.0.0.1", "",
                                               static_cast<uint32_t>(port), 24, 80, 4, 0));
}

// ---------------------------------------------------------------------------
// The table

std::vector<Row> Table()
{
    using M = std::vector<Bytes>;
    std::vector<Row> rows;
    const auto add = [&](uint32_t id, Who who, Row well, Row hostile) {
        well.id = hostile.id = id;
        well.who = hostile.who = who;
        well.hostile = false;
        hostile.hostile = true;
        rows.push_back(std::move(well));
        rows.push_back(std::move(hostile));
    };
    const auto row = [](std::function<M(Road&, Operator&)> messages) {
        Row r;
        r.messages = std::move(messages);
        return r;
    };

    // Keys: the road of a user who may type (a read-only user's keys stop
    // at the connection).
    for (uint32_t id : {uint32_t{ACP_INPUT_KEYSTROKE}, uint32_t{ACP_INPUT_SCANCODE}, uint32_t{ACP_INPUT_MOUSECLICK}}) {
        const uint32_t value = id == ACP_INPUT_MOUSECLICK ? 0x01000203u : uint32_t{'x'};
        add(id, Who::Oper, row([id, value](Road& road, Operator& op) {
                return road.SessionRow(op, false, [&](uint32_t h) { return Immediate(id, op.Handle(h), value); });
            }),
            row([id, value](Road& road, Operator& op) {
                M out = road.SessionRow(op, true, [&](uint32_t h) { return Immediate(id, op.Handle(h), value); });
                // The highest row and column a click can name, and no type.
                for (uint32_t h : op.selected)
                    for (uint32_t v : {0x01FFFFFFu, 0xFFFFFFFFu})
                        out.push_back(Immediate(id, op.Handle(h), v));
                return out;
            }));
    }
    // A key string: lparam the count, the body the 16-bit key codes.
    add(ACP_INPUT_STRING, Who::Oper, row([](Road& road, Operator& op) {
            return road.SessionRow(op, false, [&](uint32_t h) {
                return Extended(ACP_INPUT_STRING, op.Handle(h), 3, {'a', 0, 'b', 0, 'c', 0});
            });
        }),
        row([](Road& road, Operator& op) {
            M out = road.SessionRow(op, true, [&](uint32_t h) {
                return Extended(ACP_INPUT_STRING, op.Handle(h), 3, {'a', 0, 'b', 0, 'c', 0});
            });
            for (uint32_t h : op.selected) {
                // Above the most a string may carry, with the body to match;
                // an odd body; the most, each key a function key.
                out.push_back(Extended(ACP_INPUT_STRING, op.Handle(h), kAcpInputStringMaxKeys + 1,
                                       Bytes(2 * (kAcpInputStringMaxKeys + 1), 'y')));
                out.push_back(Extended(ACP_INPUT_STRING, op.Handle(h), 2, {'a', 0, 'b'}));
                Bytes most;
                for (uint32_t i = 0; i < kAcpInputStringMaxKeys; ++i)
                    most.insert(most.end(), {0xFF, 0xFF});
                out.push_back(Extended(ACP_INPUT_STRING, op.Handle(h), kAcpInputStringMaxKeys, most));
            }
            return out;
        }));
    // A buffer dump passes for a read-only user as for any other; its telnet
    // operations stop at the connection, as its keys do.
    add(ACP_MESSAGE_DUMPBUFFER, Who::Reader, row([](Road& road, Operator& op) {
            return road.SessionRow(op, false, [&](uint32_t h) { return Immediate(ACP_MESSAGE_DUMPBUFFER, op.Handle(h), 0); });
        }),
        row([](Road& road, Operator& op) {
            return road.SessionRow(op, true, [&](uint32_t h) { return Immediate(ACP_MESSAGE_DUMPBUFFER, op.Handle(h), 0); });
        }));
    // A connect to the host the session is connected to already.
    const auto telnet = [](Road& road, Operator& op, uint32_t h) {
        const bool mvs = h == road.sessions.mvs;
        return ImageOf(CAcpTelnetOperation::Create(op.Handle(h), KV_TELNET_CONNECT, "127.0.0.1", "",
                                                   static_cast<uint32_t>(mvs ? road.herculesPort : road.telnetdPort),
                                                   24, 80, mvs ? 10 : 4, 0));
    };
    add(ACP_MESSAGE_TELNETOPERATION, Who::Reader, row([telnet](Road& road, Operator& op) {
            return road.SessionRow(op, false, [&](uint32_t h) { return telnet(road, op, h); });
        }),
        row([telnet](Road& road, Operator& op) {
            // The operation and the port words too.
            return road.SessionRow(op, true, [&](uint32_t h) { return telnet(road, op, h); }, {24, 28});
        }));

    // Selection: of the session only the administrator held; of a session
    // that is not there, of the no-route handle.
    add(ACP_REQUEST_SELECTSESSION, Who::Oper, [] {
            Row r;
            r.messages = [](Road& road, Operator& op) {
                op.selected.push_back(road.sessions.other);
                return M{Immediate(ACP_REQUEST_SELECTSESSION, op.Handle(road.sessions.other), 0)};
            };
            r.answered = [](Road&, Operator& op, const M& sent) {
                svrcomtest::AcpReceived context;
                return WaitForAnswer(op, ACP_RESPONSE_SELECTSESSION, GetU32(sent.back(), kHandleAt), &context) &&
                       context.U32(24) == 1;
            };
            return r;
        }(),
        [] {
            Row r;
            r.messages = [](Road&, Operator& op) {
                return M{Immediate(ACP_REQUEST_SELECTSESSION, op.Handle(kNoSession), 0x7fffffff),
                         Immediate(ACP_REQUEST_SELECTSESSION, op.Handle(kNoRoute), 0),
                         Immediate(ACP_REQUEST_SELECTSESSION, 0xFFFFFFFF, 0)};
            };
            r.answered = [](Road&, Operator& op, const M& sent) {
                svrcomtest::AcpReceived context;
                return WaitForAnswer(op, ACP_RESPONSE_SELECTSESSION, GetU32(sent.front(), kHandleAt), &context) &&
                       context.U32(24) == 0;
            };
            return r;
        }());
    // Deselection by a read-only user: of a session it holds (after its
    // session rows), of the administrator's session it never selected.
    add(ACP_MESSAGE_DESELECTSESSION, Who::Reader, [] {
            Row r;
            r.messages = [](Road& road, Operator& op) {
                const uint32_t h = road.sessions.collector;
                op.selected.erase(std::remove(op.selected.begin(), op.selected.end(), h), op.selected.end());
                return M{Immediate(ACP_MESSAGE_DESELECTSESSION, h, 0)};
            };
            return r;
        }(),
        row([](Road& road, Operator&) {
            return M{Immediate(ACP_MESSAGE_DESELECTSESSION, road.sessions.other, 0),
                     Immediate(ACP_MESSAGE_DESELECTSESSION, kNoSession, 0x7fffffff),
                     Immediate(ACP_MESSAGE_DESELECTSESSION, CAcp::MakeAcpHandle(road.sessions.collector, 0xFFFF), 0),
                     Immediate(ACP_MESSAGE_DESELECTSESSION, 0xFFFFFFFF, 0)};
        }));
    // A read-only user may not take a session away: its disconnect and its
    // connect to a listener of its own stop at the connection with its keys'
    // line; the session stays with its host.
    {
        Row r;
        r.id = ACP_MESSAGE_TELNETOPERATION;
        r.who = Who::Reader;
        r.scenario = "read-only user's disconnect and connect elsewhere";
        r.notInBatch = true;
        r.messages = [](Road& road, Operator& op) {
            return M{TelnetRequest(op, road.sessions.vt, KV_TELNET_DISCONNECT, 0),
                     TelnetRequest(op, road.sessions.vt, KV_TELNET_CONNECT, road.attacker->LocalPort())};
        };
        r.prepare = [](Road& road) { road.readOnlyLinesBefore = road.readOnlyLines.Now(); };
        r.answered = [](Road& road, Operator&, const M&) {
            return road.readOnlyLines.WaitFor(road.readOnlyLinesBefore + 2);
        };
        rows.push_back(std::move(r));
    }
    // A user without the configuration authority may disconnect a session
    // it selected, but not connect it elsewhere: it alone hears of a failed
    // connect, nothing reaches the listener, and its connect to the
    // configured host brings the session back.
    {
        Row r;
        r.id = ACP_MESSAGE_TELNETOPERATION;
        r.who = Who::Oper;
        r.scenario = "connect elsewhere without the configuration authority";
        r.notInBatch = true;
        r.messages = [](Road& road, Operator& op) {
            return M{TelnetRequest(op, road.sessions.other, KV_TELNET_DISCONNECT, 0),
                     TelnetRequest(op, road.sessions.other, KV_TELNET_CONNECT, road.attacker->LocalPort())};
        };
        r.answered = [](Road& road, Operator& op, const M&) {
            const uint32_t h = road.sessions.other;
            // The refusal comes from the connection, the disconnect's notice
            // from the session: in either order.
            for (bool down = false, refused = false; !(down && refused);) {
                svrcomtest::AcpReceived m;
                if (!op.acp->WaitFor(ACP_MESSAGE_TELNETOPERATION, &m))
                    return false;
                if ((m.hAcp & 0xFFFF) != h)
                    continue;
                down = down || m.U32(24) == KV_TELNET_DISCONNECT;
                refused = refused || (m.U32(24) == KV_TELNET_CONNECTFAILED &&
                                      m.U32(28) == static_cast<uint32_t>(road.attacker->LocalPort()));
            }
            if (!op.Client().SendRaw(TelnetRequest(op, h, KV_TELNET_CONNECT, road.telnetdPort)) ||
                !WaitForTelnetNotice(op, h, KV_TELNET_CONNECT, static_cast<uint32_t>(road.telnetdPort)))
                return false;
            return !ConnectionWaiting(*road.attacker);
        };
        rows.push_back(std::move(r));
    }
    // Connects to a host that never answers hold nobody: the administrator
    // disconnects UNIX2 and connects it three times to a listener whose
    // queue is full; each connect is replaced by the next at once (a
    // failed-connect notice and its line each), its reconnect to the
    // configured host replaces the last and is answered, and the buffer
    // dumps after the row pass.
    {
        Row r;
        r.id = ACP_MESSAGE_TELNETOPERATION;
        r.who = Who::Admin;
        r.scenario = "three connects to a host that never answers, then the reconnect";
        r.notInBatch = true;
        // The connects follow the disconnect's notice, as a client's would:
        // a connect while the connection is still up is refused as such.
        r.messages = [](Road& road, Operator& op) {
            return M{TelnetRequest(op, road.sessions.other, KV_TELNET_DISCONNECT, 0)};
        };
        r.prepare = [](Road& road) {
            road.replacedLinesBefore = road.replacedLines.Now();
            road.rowStart = std::chrono::steady_clock::now();
        };
        r.answered = [](Road& road, Operator& op, const M&) {
            const uint32_t h = road.sessions.other;
            if (!WaitForTelnetNotice(op, h, KV_TELNET_DISCONNECT, 0))
                return false;
            M connects;
            for (int i = 0; i < 3; ++i)
                connects.push_back(TelnetRequest(op, h, KV_TELNET_CONNECT, road.silentPort));
            connects.push_back(TelnetRequest(op, h, KV_TELNET_CONNECT, road.telnetdPort));
            for (const Bytes& m : connects)
                if (!op.Client().SendRaw(m))
                    return false;
            if (!road.replacedLines.WaitFor(road.replacedLinesBefore + 3))
                return false;
            for (int i = 0; i < 3; ++i)
                if (!WaitForTelnetNotice(op, h, KV_TELNET_CONNECTFAILED, static_cast<uint32_t>(road.silentPort)))
                    return false;
            if (!WaitForTelnetNotice(op, h, KV_TELNET_CONNECT, static_cast<uint32_t>(road.telnetdPort)))
                return false;
            std::printf("hostile road: the reconnect after three connects to a host that never answers was answered "
                        "after %.3f s\n",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - road.rowStart).count());
            return op.acp->Type(h, "x");
        };
        rows.push_back(std::move(r));
    }
    // A dial-back request on a TCP/IP connection.
    add(ACP_REQUEST_DIALBACKCLIENT, Who::Oper, row([](Road&, Operator& op) {
            return M{Immediate(ACP_REQUEST_DIALBACKCLIENT, op.Handle(ACP_HSESSION_NONE), 0)};
        }),
        row([](Road&, Operator& op) {
            return Hostile(Immediate(ACP_REQUEST_DIALBACKCLIENT, op.Handle(ACP_HSESSION_NONE), 0), {});
        }));
    // The log level, asked and changed: the administrator's road (the
    // others are refused). A level no request names sets the least detail;
    // the row sets the profile's level again and waits until it holds.
    add(ACP_REQUEST_LOGTRACELEVEL, Who::Admin, [] {
            Row r;
            r.messages = [](Road&, Operator& op) {
                return M{Immediate(ACP_REQUEST_LOGTRACELEVEL, op.Handle(ACP_HSESSION_NONE), 0)};
            };
            r.answered = [](Road&, Operator& op, const M& sent) {
                svrcomtest::AcpReceived level;
                return WaitForAnswer(op, ACP_RESPONSE_LOGTRACELEVEL, GetU32(sent.back(), kHandleAt), &level) &&
                       level.lparam != 0;
            };
            return r;
        }(),
        row([](Road&, Operator& op) {
            return Hostile(Immediate(ACP_REQUEST_LOGTRACELEVEL, op.Handle(ACP_HSESSION_NONE), 0), {},
                           {0xFFFFFFFF, kNoSession});
        }));
    // The main thread applies a level after the user's thread passed it
    // on, and logs each request before it applies it, at the level then in
    // force: the first line of a request for the profile's level shows
    // that level back for good (every later request of the row asks for
    // it too).
    const auto prepare = [](Road& road) { road.levelLinesBefore = road.levelLines.Now(); };
    const auto settled = [](Road& road, Operator&, const M&) {
        return road.levelLines.WaitFor(road.levelLinesBefore + 1);
    };
    add(ACP_MESSAGE_UPDATESRVRLOGLVL, Who::Admin, [prepare, settled] {
            Row r;
            r.messages = [](Road&, Operator& op) {
                return M{Immediate(ACP_MESSAGE_UPDATESRVRLOGLVL, op.Handle(ACP_HSESSION_NONE), kStateLevel)};
            };
            r.prepare = prepare;
            r.answered = settled;
            r.notInBatch = true;
            return r;
        }(),
        [prepare, settled] {
            Row r;
            r.messages = [](Road&, Operator& op) {
                M out = Hostile(Immediate(ACP_MESSAGE_UPDATESRVRLOGLVL, op.Handle(ACP_HSESSION_NONE), kStateLevel), {},
                                {0xFFFFFFFF});
                out.push_back(Immediate(ACP_MESSAGE_UPDATESRVRLOGLVL, op.Handle(ACP_HSESSION_NONE), kStateLevel));
                return out;
            };
            r.prepare = prepare;
            r.answered = settled;
            r.notInBatch = true;
            return r;
        }());
    // A script start: the administrator may start scripts.
    add(ACP_REQUEST_STARTSCRIPT, Who::Admin, row([](Road&, Operator& op) {
            return M{ImageOf(CAcpScriptRequest::Create(op.Handle(ACP_HSESSION_NONE), "\"no such.rex\" one two"))};
        }),
        row([](Road&, Operator& op) {
            return Hostile(ImageOf(CAcpScriptRequest::Create(op.Handle(ACP_HSESSION_NONE), "\"no such.rex\" one two")),
                           {}, {kNoRoute});
        }));
    // A script operation on a session without a script.
    add(ACP_MESSAGE_SCRIPTOPERATION, Who::Admin, row([](Road& road, Operator& op) {
            return M{Immediate(ACP_MESSAGE_SCRIPTOPERATION, op.Handle(road.sessions.vt), 1)};
        }),
        row([](Road& road, Operator& op) {
            return Hostile(Immediate(ACP_MESSAGE_SCRIPTOPERATION, op.Handle(road.sessions.vt), 1), {},
                           {op.Handle(kNoSession), op.Handle(kNoRoute)});
        }));
    // The configuration files: the administrator takes the user file (and
    // its lock); a returned file that does not hold together is not
    // written; the edit's end gives the lock back.
    const auto fileRequest = [](Operator& op) {
        return ImageOf(CAcpFileRequest::Create(op.Handle(ACP_HSESSION_NONE), ACP_FILE_USERCFG, "kvuser.dat",
                                               "kvuser.dat"));
    };
    const auto fileResponse = [](Operator& op, uint32_t status) {
        return ImageOf(CAcpFileResponse::Create(op.Handle(ACP_HSESSION_NONE), ACP_FILE_USERCFG, status, "kvuser.dat",
                                                "kvuser.dat", "", ACP_FILEMODE_READ_SOURCE, ACP_FILEMODE_WRITE_DEST));
    };
    add(ACP_REQUEST_FILETRANSFER, Who::Admin, [fileRequest] {
            Row r;
            r.messages = [fileRequest](Road&, Operator& op) { return M{fileRequest(op)}; };
            r.answered = [](Road&, Operator& op, const M& sent) {
                svrcomtest::AcpReceived file;
                return WaitForAnswer(op, ACP_RESPONSE_FILETRANSFER, GetU32(sent.back(), kHandleAt), &file) &&
                       file.U32(24) == ACP_FILE_FOLLOWS;
            };
            return r;
        }(),
        row([fileRequest](Road&, Operator& op) { return Hostile(fileRequest(op), {24, 28}); }));
    add(ACP_RESPONSE_FILETRANSFER, Who::Admin, row([fileResponse](Road&, Operator& op) {
            return M{fileResponse(op, ACP_FILE_EDIT_ENDED)};
        }),
        row([fileResponse, fileRequest](Road&, Operator& op) {
            // With the lock held: a file that claims more than it carries.
            M out{fileRequest(op)};
            Bytes claims = fileResponse(op, ACP_FILE_EDIT_ENDED);
            PutU32(claims, 24, ACP_FILE_FOLLOWS);
            out.push_back(claims);
            std::vector<Bytes> forms = Hostile(claims, {24, 28, 32, 36, 48});
            out.insert(out.end(), forms.begin(), forms.end());
            out.push_back(fileResponse(op, ACP_FILE_EDIT_ENDED));
            return out;
        }));
    // A reload of the user file: the administrator's.
    add(ACP_MESSAGE_UPDATEUSERCFG, Who::Admin, [] {
            Row r;
            r.messages = [](Road&, Operator& op) {
                return M{Immediate(ACP_MESSAGE_UPDATEUSERCFG, op.Handle(ACP_HSESSION_NONE), 0)};
            };
            r.answered = [](Road& road, Operator&, const M&) {
                return road.rig.WaitForLog("User configuration reloaded.");
            };
            return r;
        }(),
        row([](Road&, Operator& op) {
            return Hostile(Immediate(ACP_MESSAGE_UPDATEUSERCFG, op.Handle(ACP_HSESSION_NONE), 0), {}, {0xFFFFFFFF});
        }));
    // A restart: refused to a user without the configuration authority (the
    // administrator's would end the road).
    add(ACP_MESSAGE_RESTARTSERVER, Who::Oper, row([](Road&, Operator& op) {
            return M{Immediate(ACP_MESSAGE_RESTARTSERVER, op.Handle(ACP_HSESSION_NONE), 0)};
        }),
        row([](Road&, Operator& op) {
            return Hostile(Immediate(ACP_MESSAGE_RESTARTSERVER, op.Handle(ACP_HSESSION_NONE), 0), {}, {0xFFFFFFFF});
        }));
    // Status subscriptions.
    add(ACP_MESSAGE_SVRSTATUSNOTIFY, Who::Oper, [] {
            Row r;
            r.messages = [](Road&, Operator& op) {
                return M{Immediate(ACP_MESSAGE_SVRSTATUSNOTIFY, op.Handle(ACP_HSESSION_NONE), 1)};
            };
            r.answered = [](Road&, Operator& op, const M&) { return op.acp->WaitFor(ACP_MESSAGE_SVRSTATUSUPDATE); };
            return r;
        }(),
        row([](Road&, Operator& op) {
            return Hostile(Immediate(ACP_MESSAGE_SVRSTATUSNOTIFY, op.Handle(ACP_HSESSION_NONE), 1), {},
                           {0xFFFFFFFF, op.Handle(kNoSession)});
        }));
    add(ACP_MESSAGE_SCRSTATUSNOTIFY, Who::Oper, row([](Road&, Operator& op) {
            return M{Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, op.Handle(ACP_HSESSION_NONE), 1)};
        }),
        row([](Road&, Operator& op) {
            return Hostile(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, op.Handle(ACP_HSESSION_NONE), 1), {},
                           {0xFFFFFFFF, op.Handle(kNoSession)});
        }));
    // User operations by a user without the log-off authority: another
    // user's log-off is refused (8601), a message reaches the
    // administrator (8801 tells how many got it).
    const auto operation = [](Road& road, Operator& op, uint32_t code, Who target, const std::string& text) {
        const uint32_t targets[] = {road.users.at(target)->hUser};
        return ImageOf(CAcpUserOperationRequest::Create(op.Handle(ACP_HSESSION_NONE), code, op.hUser, targets, text, 0, 0));
    };
    add(ACP_REQUEST_USEROPERATION, Who::Oper, [operation] {
            Row r;
            r.messages = [operation](Road& road, Operator& op) {
                return M{operation(road, op, KV_USER_DISCONNECT, Who::Reader, ""),
                         operation(road, op, KV_USER_SENDMESSAGE, Who::Admin, "hello")};
            };
            r.answered = [](Road&, Operator& op, const M&) {
                return WaitForCatalogue(op, 8601) && WaitForCatalogue(op, 8801);
            };
            return r;
        }(),
        row([operation](Road& road, Operator& op) {
            M out = Hostile(operation(road, op, KV_USER_SENDMESSAGE, Who::Admin, "hello"), {32});
            // A user no one has; a log-off of another user's and of no
            // user's handle.
            Bytes none = operation(road, op, KV_USER_SENDMESSAGE, Who::Admin, "hello");
            PutU32(none, 56, 0x7ffe);
            out.push_back(none);
            PutU32(none, 24, KV_USER_DISCONNECT);
            out.push_back(none);
            Bytes other = operation(road, op, KV_USER_DISCONNECT, Who::Admin, "");
            PutU32(other, 28, road.users.at(Who::Reader)->hUser);
            out.push_back(other);
            return out;
        }));
    const auto reply = [](Road& road, Operator& op, uint32_t code) {
        const uint32_t targets[] = {road.users.at(Who::Admin)->hUser};
        return ImageOf(CAcpUserOperationResponse::Create(op.Handle(ACP_HSESSION_NONE), code, op.hUser, targets, "hi", 0, 0));
    };
    add(ACP_RESPONSE_USEROPERATION, Who::Oper, row([reply](Road& road, Operator& op) {
            return M{reply(road, op, KV_USER_SENDMESSAGE)};
        }),
        row([reply](Road& road, Operator& op) { return Hostile(reply(road, op, KV_USER_DISCONNECT), {32}); }));
    // A prompt answer nobody asked for.
    const auto answer = [](Operator& op) {
        return ImageOf(CAcpPromptResponse::CreateAcpPromptRequest(op.Handle(ACP_HSESSION_NONE), "yes", ACP_PROMPT_ANSWERED));
    };
    add(ACP_RESPONSE_KVNPROMPT, Who::Oper, row([answer](Road&, Operator& op) { return M{answer(op)}; }),
        row([answer](Road&, Operator& op) { return Hostile(answer(op), {24}, {kNoRoute}); }));

    // A connect on a logged-on connection: the connection's reader drops
    // it (the client's version is known), whatever its body.
    const auto connect = [](Operator& op) {
        return ImageOf(CAcpConnectRequest::Create(op.Handle(ACP_HSESSION_NONE), 18, 437, 1252, 0x409, 0));
    };
    add(ACP_REQUEST_CONNECTCLIENT, Who::Oper, row([connect](Road&, Operator& op) { return M{connect(op)}; }),
        row([connect](Road&, Operator& op) { return Hostile(connect(op), {24, 36}, {kNoRoute}); }));

    // Last of OPER's rows: a second logon and a logon with a new password on
    // a logged-on connection, each refused, after which the user is logged
    // on no more. The well-formed rows end with their request, whose log
    // line (naming its handle) is awaited; the server answers three such
    // requests on a connection and ends it at the fourth, so each hostile
    // row ends its connection (the last one, on a new logon, also with a
    // text of 0x7fffffff bytes). A logon's length words are 0 and one past
    // the body.
    const auto logon = [](Operator& op) {
        return ImageOf(CAcpLoginRequest::Create(op.Handle(ACP_HSESSION_NONE), "OPER", kOperPassword, ""));
    };
    const auto logonPsw = [](Operator& op) {
        return ImageOf(
            CAcpLoginPswRequest::Create(op.Handle(ACP_HSESSION_NONE), "OPER", kOperPassword, kNewPassword, ""));
    };
    const auto loggedLine = [](const char* format) {
        return [format](Road& road, Operator&, const M& sent) {
            char text[96];
            std::snprintf(text, sizeof text, format, GetU32(sent.back(), kHandleAt));
            return road.rig.WaitForLog(text);
        };
    };
    const auto ending = [](std::function<Bytes(Operator&)> make, std::vector<size_t> words, bool hostile) {
        Row r;
        r.messages = [make, words, hostile](Road&, Operator& op) {
            M out;
            if (hostile) {
                out = Hostile(make(op), {}, {kNoRoute});
                for (size_t at : words) {
                    Bytes past = make(op);
                    PutU32(past, at, static_cast<uint32_t>(past.size() - CAcpBuf::kHeaderSize + 1));
                    out.push_back(past);
                    PutU32(past, at, 0);
                    out.push_back(past);
                }
            }
            out.push_back(make(op));
            return out;
        };
        r.endsLogon = true;
        return r;
    };
    Row logonWell = ending(logon, {}, false);
    Row logonPswWell = ending(logonPsw, {}, false);
    Row logonPswBad = ending(logonPsw, {24, 28, 32, 36}, true);
    logonWell.answered = logonPswWell.answered = loggedLine("hAcpLogin: %x ");
    const auto closed = [](Road&, Operator& op, const M&) { return op.Client().WaitClosed(); };
    logonPswBad.answered = closed;
    logonPswBad.endsConnection = true;
    // The rows that end their connection stay out of the batch: the server
    // would close it while the batch is still being written.
    logonPswBad.notInBatch = true;
    Row logonBad = ending(logon, {24, 28, 32}, true);
    logonBad.messages = [inner = logonBad.messages, logon](Road& road, Operator& op) {
        M out = inner(road, op);
        Bytes overlong = logon(op);
        PutU32(overlong, 24, 0x7fffffff);
        out.push_back(overlong);
        return out;
    };
    logonBad.answered = closed;
    logonBad.endsConnection = true;
    logonBad.notInBatch = true;
    rows.push_back(std::move(logonWell));
    rows.back().id = ACP_REQUEST_LOGINCLIENT;
    rows.back().who = Who::Oper;
    add(ACP_REQUEST_LOGINPSWCLIENT, Who::Oper, std::move(logonPswWell), std::move(logonPswBad));
    rows.push_back(std::move(logonBad));
    rows.back().id = ACP_REQUEST_LOGINCLIENT;
    rows.back().who = Who::Oper;
    rows.back().hostile = true;
    return rows;
}

// The sanitizer reports in the server's output.
std::vector<std::string> SanitizerReports(const std::string& output)
{
    std::vector<std::string> found;
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "SUMMARY: UndefinedBehaviorSanitizer", "AddressSanitizer:DEADLYSIGNAL"}) {
        const size_t at = output.find(mark);
        if (at != std::string::npos)
            found.push_back(output.substr(at, 300));
    }
    return found;
}

std::string FileBytes(const fs::path& path)
{
    return kvntest::ReadWholeFile(path);
}

// A client connected from 127.0.0.3 (another address than the users'),
// null when the connection failed.
std::unique_ptr<svrcomtest::AcpTestClient> Stranger(int port)
{
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1");
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (!kvn::ParseIPv4("127.0.0.3", &source.sin_addr.s_addr) || !device->Init() || !device->Open() ||
        ::bind(device->GetSocket().Fd(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        !device->Connect())
        return nullptr;
    return std::make_unique<svrcomtest::AcpTestClient>(std::move(device));
}

// With KVN_ROAD_SEEDS naming a folder, each row's messages become a seed of
// user/user_connection_fuzz.cpp there: the user (0 the administrator, 1
// no authority, 2 read-only), then each message as a raw record (op 0, a
// 16-bit length, the bytes).
void WriteSeed(const Row& row, const std::vector<Bytes>& messages)
{
    const char* folder = std::getenv("KVN_ROAD_SEEDS");
    if (!folder || !*folder)
        return;
    kvn::ByteWriter w;
    w.u8(row.who == Who::Admin ? 0 : row.who == Who::Oper ? 1 : 2);
    for (const Bytes& m : messages) {
        w.u8(0);
        w.u16le(static_cast<uint16_t>(m.size()));
        w.bytes(m);
    }
    char name[48];
    std::snprintf(name, sizeof name, "%04x-%s", row.id, row.hostile ? "hostile" : "well-formed");
    std::ofstream(fs::path(folder) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(w.data().data()), static_cast<std::streamsize>(w.size()));
}

class HostileRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"socat", "/usr/sbin/telnetd", "/usr/bin/setpriv", Hercules::kProgram})
            if (!HavePeer(program))
                GTEST_SKIP() << program << " is installed by scripts/install-deps";
    }
};

TEST_F(HostileRoad, EveryClientMessageWellFormedAndHostileFromEachKindOfUser)
{
    Hercules hercules;
    ASSERT_TRUE(hercules.WaitListening()) << hercules.Log();
    KvserverRig rig;
    Telnetd telnetd(rig.Base());
    ASSERT_TRUE(telnetd.WaitListening());
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    ASSERT_TRUE(rig.AddHost(TelnetVtHost("UNIX1", telnetd.Port()))) << rig.Error();
    ASSERT_TRUE(rig.AddHost(Tn3270Host("MVS1", hercules.Port()))) << rig.Error();
    ASSERT_TRUE(rig.AddHost(TelnetVtHost("UNIX2", telnetd.Port()))) << rig.Error();
    CGroupInfo none;
    none.m_strName = "NOAUTHORITY";
    ASSERT_TRUE(rig.AddUser("OPER", kOperPassword, none)) << rig.Error();
    CGroupInfo reading;
    reading.m_strName = "READONLY";
    reading.m_bReadOnlySession = true;
    ASSERT_TRUE(rig.AddUser("READER", kReaderPassword, reading)) << rig.Error();
    rig.WriteProfile();
    ASSERT_TRUE(rig.Install()) << rig.Error();
    ASSERT_TRUE(rig.Start()) << rig.Error();
    ASSERT_TRUE(rig.WaitForLog("Host Management initialization successful.")) << rig.Tail();
    const fs::path config = rig.Base() / "config";
    const std::string userFile = FileBytes(config / kvn::kUserConfigFileName);
    const std::string serverFile = FileBytes(config / kvn::kServerConfigFileName);

    // The three users log on and select their sessions; the administrator
    // also UNIX2, whose handle the others use as another user's session.
    Road road{rig, {}, 0, 0, {},
              LogCount(rig.Base() / "logs" / "kvserver.log", "Requested server log trace level: 1100"), 0,
              LogCount(rig.Base() / "logs" / "kvserver.log", "Keystroke received from ReadOnly userID: READER"), 0,
              LogCount(rig.Base() / "logs" / "kvserver.log", "replaced by a newer connect request (rc: 4)"), 0, {}};
    road.telnetdPort = telnetd.Port();
    kvn::TcpSocket attacker;
    ASSERT_EQ(attacker.Listen(0x0100007F, 0, 4), 0);
    road.attacker = &attacker;
    kvn::TcpSocket silent;
    ASSERT_EQ(silent.Listen(0x0100007F, 0, 0), 0);
    kvn::TcpSocket filler;
    ASSERT_EQ(filler.Create(), 0);
    ASSERT_EQ(filler.Connect(0x0100007F, silent.LocalPort(), 5000), 0);
    road.silentPort = silent.LocalPort();
    road.herculesPort = hercules.Port();
    std::map<Who, Operator> users;
    const std::map<Who, std::string> passwords = {
        {Who::Admin, kAdminPassword}, {Who::Oper, kOperPassword}, {Who::Reader, kReaderPassword}};
    for (Who who : {Who::Admin, Who::Oper, Who::Reader}) {
        Operator& op = users[who];
        op.who = who;
        // The client port may open a moment after the hosts are up.
        ASSERT_TRUE(Eventually([&] { return (op.acp = AcpOperator::Connect(rig.ClientPort())) != nullptr; },
                               std::chrono::seconds(30)))
            << NameOf(who) << rig.Tail();
        ASSERT_EQ(op.acp->LogOn(NameOf(who), passwords.at(who)), 1) << NameOf(who) << rig.Tail();
        for (const svrcomtest::AcpReceived& m : op.Client().Received())
            if (m.msgid == ACP_RESPONSE_LOGINCLIENT)
                op.hUser = m.U32(32);
        ASSERT_NE(op.hUser, 0u);
        road.users[who] = &op;
        road.sessions.collector = op.acp->SessionHandle(kvn::kStarterCollectorSession);
        road.sessions.vt = op.acp->SessionHandle("UNIX1");
        road.sessions.mvs = op.acp->SessionHandle("MVS1");
        road.sessions.other = op.acp->SessionHandle("UNIX2");
        for (uint32_t h : {road.sessions.collector, road.sessions.vt, road.sessions.mvs}) {
            ASSERT_NE(h, 0u) << rig.Tail();
            ASSERT_TRUE(op.acp->Select(h)) << NameOf(who) << " " << h << rig.Tail();
            op.selected.push_back(h);
        }
        if (who == Who::Admin) {
            ASSERT_TRUE(op.acp->Select(road.sessions.other)) << rig.Tail();
        }
    }

    // A stranger from another address fails a logon; a second connection
    // from there asks again and leaves while its answer is held back (the
    // request is released at the server's stop). First of all: the rows'
    // refused logons leave the lines of strangers no room in the log for a
    // while, and the held answer is seen by its line.
    auto refused = Stranger(rig.ClientPort());
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->ConnectAndLogin("STRANGER", "n0tAPassword"), 1);
    LogCount held(rig.Base() / "logs" / "kvserver.log", "Logon answer for user STRANGER");
    const size_t heldBefore = held.Now();
    auto leaving = Stranger(rig.ClientPort());
    ASSERT_TRUE(leaving);
    ASSERT_TRUE(leaving->ReadConnectReady() && leaving->Connect() == 1);
    ASSERT_TRUE(leaving->SendLogin("STRANGER", "n0tAPassword"));
    EXPECT_TRUE(held.WaitFor(heldBefore + 1)) << rig.Tail();
    leaving.reset();
    refused.reset();

    // A user whose connection the server ended logs on again once the
    // server has logged it off, with its sessions selected.
    const auto logOnAgain = [&](Operator& op) {
        char loggedOff[64];
        std::snprintf(loggedOff, sizeof loggedOff, "Userid %s with handle: %u has logged off.", NameOf(op.who),
                      op.hUser);
        ASSERT_TRUE(rig.WaitForLog(loggedOff)) << rig.Tail();
        op.acp = AcpOperator::Connect(rig.ClientPort());
        ASSERT_TRUE(op.acp) << NameOf(op.who) << rig.Tail();
        ASSERT_EQ(op.acp->LogOn(NameOf(op.who), passwords.at(op.who)), 1) << NameOf(op.who) << rig.Tail();
        for (const svrcomtest::AcpReceived& m : op.Client().Received())
            if (m.msgid == ACP_RESPONSE_LOGINCLIENT)
                op.hUser = m.U32(32);
        for (uint32_t h : op.selected)
            ASSERT_TRUE(op.acp->Select(h)) << NameOf(op.who) << " " << h << rig.Tail();
        op.answers = true;
    };

    const std::vector<Row> rows = Table();
    // Every id a client may send has its two rows.
    for (uint32_t id : AcpClientIdList())
        for (bool hostile : {false, true})
            EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                    [&](const Row& r) { return !r.scenario && r.id == id && r.hostile == hostile; }),
                      1)
                << "id 0x" << std::hex << id << (hostile ? " hostile" : " well-formed");

    LogCount dumps(rig.Base() / "logs" / "kvserver.log", "Buffer dump requested");
    // After each row: the user's thread answers the log level request, and
    // each selected session logs the dump asked of it.
    const auto barrier = [&](Operator& op) {
        if (op.answers) {
            const uint32_t hAcp = op.Handle(ACP_HSESSION_NONE);
            if (!op.Client().SendRaw(Immediate(ACP_REQUEST_LOGTRACELEVEL, hAcp, 0)) ||
                !WaitForAnswer(op, ACP_RESPONSE_LOGTRACELEVEL, hAcp))
                return false;
        }
        const size_t before = dumps.Now();
        for (uint32_t h : op.selected)
            if (!op.Client().SendRaw(Immediate(ACP_MESSAGE_DUMPBUFFER, op.Handle(h), 0)))
                return false;
        return dumps.WaitFor(before + op.selected.size());
    };
    // What each user sent, for the batch it ends with.
    std::map<Who, std::vector<Bytes>> sent;
    const auto start = std::chrono::steady_clock::now();
    for (Who who : {Who::Reader, Who::Admin, Who::Oper}) {
        Operator& op = users[who];
        for (const Row& r : rows) {
            if (r.who != who)
                continue;
            char name[128];
            if (r.scenario)
                std::snprintf(name, sizeof name, "%s %s", NameOf(who), r.scenario);
            else
                std::snprintf(name, sizeof name, "%s 0x%04x %s", NameOf(who), r.id, r.hostile ? "hostile" : "well-formed");
            SCOPED_TRACE(name);
            if (!op.acp) {
                ASSERT_NO_FATAL_FAILURE(logOnAgain(op));
            }
            const size_t dumpsBefore = dumps.Now();
            if (r.prepare)
                r.prepare(road);
            const std::vector<Bytes> messages = r.messages(road, op);
            size_t rowDumps = 0;
            for (const Bytes& m : messages) {
                // A row that ends its connection may find it closed before
                // its last messages are written: the server acts on the
                // first ones while the rest are still on their way.
                const bool written = op.Client().SendRaw(m);
                if (!written && r.endsConnection)
                    break;
                ASSERT_TRUE(written) << rig.Tail();
                if (GetU32(m, 4) == ACP_MESSAGE_DUMPBUFFER &&
                    std::count(op.selected.begin(), op.selected.end(), GetU32(m, kHandleAt) & 0xFFFF) != 0)
                    ++rowDumps;
            }
            WriteSeed(r, messages);
            if (!r.notInBatch)
                sent[who].insert(sent[who].end(), messages.begin(), messages.end());
            if (r.answered) {
                ASSERT_TRUE(r.answered(road, op, messages)) << "no answer after " << name << rig.Tail();
            }
            if (r.endsLogon)
                op.answers = false;
            ASSERT_TRUE(dumps.WaitFor(dumpsBefore + rowDumps)) << rig.Tail();
            if (r.endsConnection) {
                op.acp.reset();
                continue;
            }
            ASSERT_TRUE(barrier(op)) << "the server did not answer after " << name << rig.Tail();
        }
    }
    const auto rowsTook = std::chrono::steady_clock::now() - start;

    // Each connection ends in the middle of a batch of what it sent: its
    // rows again, status subscriptions on and off, half a key string; the
    // server reads what came and ends the connection.
    LogCount handlersGone(rig.Base() / "logs" / "kvserver.log", "Deleting ClientCommHandler object");
    for (Who who : {Who::Admin, Who::Oper, Who::Reader}) {
        Operator& op = users[who];
        if (!op.acp) {
            ASSERT_NO_FATAL_FAILURE(logOnAgain(op));
        }
    }
    // The user without authority floods the administrator, who reads
    // nothing meanwhile, with message boxes of 32,000 bytes, four requests
    // at a time paced by their answers (8801): beyond the bound of what others send the
    // administrator, the answer counts it as not reached and one line tells
    // it; the administrator's connection stays. A text of 99,000 bytes,
    // which the wire allows, is taken too. Once it reads, the administrator
    // has every message counted as reached.
    {
        Operator& oper = users[Who::Oper];
        Operator& admin = users[Who::Admin];
        LogCount closed(rig.Base() / "logs" / "kvserver.log", "(user id ADMINISTRATOR) closed");
        LogCount unable(rig.Base() / "logs" / "kvserver.log",
                        "Unable to send message from user: OPER to user: ADMINISTRATOR");
        const size_t closedBefore = closed.Now();
        const size_t unableBefore = unable.Now();
        // Requests of `size` bytes, `count` at once (the reader's pool takes
        // four such at a time): how many answers counted the administrator
        // as reached, or -1 when an answer did not come.
        const auto send = [&](size_t size, int count) {
            const uint32_t targets[] = {admin.hUser};
            for (int i = 0; i < count; ++i)
                if (!oper.Client().SendRaw(ImageOf(CAcpUserOperationRequest::Create(
                        oper.Handle(ACP_HSESSION_NONE), KV_USER_SENDMESSAGE, oper.hUser, targets,
                        std::string(size, 'F'), 0, 0))))
                    return -1;
            int reached = 0;
            for (int answers = 0; answers < count;) {
                svrcomtest::AcpReceived m;
                if (!oper.acp->WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENTEX, &m) || m.image.size() < 30)
                    return -1;
                if (m.U32(24) != 8801)
                    continue;
                ++answers;
                reached += m.image[28] == '1' && m.image[29] == ' ' ? 1 : 0;
            }
            return reached;
        };
        const auto floodStart = std::chrono::steady_clock::now();
        ASSERT_EQ(send(99000, 1), 1) << rig.Tail();
        int delivered = 1;
        int sentCount = 1;
        int answer = 4;
        for (; sentCount < 2000 && answer == 4; sentCount += 4) {
            answer = send(32000, 4);
            delivered += std::max(answer, 0);
        }
        EXPECT_GE(answer, 0) << rig.Tail();
        EXPECT_LT(answer, 4) << rig.Tail();
        EXPECT_TRUE(unable.WaitFor(unableBefore + 1)) << rig.Tail();
        for (int got = 0; got < delivered;) {
            svrcomtest::AcpReceived m;
            ASSERT_TRUE(admin.acp->WaitFor(ACP_RESPONSE_USEROPERATION, &m)) << got << rig.Tail();
            CAcpBuf* buf = CAcpBuf::CreateFromImage(nullptr, m.image, 1, CAcp::kAcpVersion);
            ASSERT_TRUE(buf);
            const size_t size = static_cast<const CAcpUserOperationResponse*>(buf)->GetSendMessageText().size();
            buf->Release();
            got += size == 32000 || size == 99000 ? 1 : 0;
        }
        EXPECT_EQ(closed.Now(), closedBefore) << rig.Tail();
        std::printf("message flood: %d of %d messages reached the administrator, read in %.1f s\n", delivered,
                    sentCount,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count());
    }
    const size_t goneBefore = handlersGone.Now();
    for (Who who : {Who::Admin, Who::Oper, Who::Reader}) {
        Operator& op = users[who];
        Bytes batch;
        for (const Bytes& m : sent[who])
            batch.insert(batch.end(), m.begin(), m.end());
        for (int i = 0; i < 200; ++i)
            for (uint32_t id : {uint32_t{ACP_MESSAGE_SCRSTATUSNOTIFY}, uint32_t{ACP_MESSAGE_SVRSTATUSNOTIFY}}) {
                const Bytes m = Immediate(id, op.Handle(ACP_HSESSION_NONE), i & 1);
                batch.insert(batch.end(), m.begin(), m.end());
            }
        const Bytes half = Extended(ACP_INPUT_STRING, op.Handle(road.sessions.vt), 3, {'a', 0, 'b', 0, 'c', 0});
        batch.insert(batch.end(), half.begin(), half.begin() + 27);
        ASSERT_TRUE(op.Client().SendRaw(batch)) << NameOf(who);
        auto& device = static_cast<CDeviceTcpip&>(op.Client().Device());
        ASSERT_EQ(::shutdown(device.GetSocket().Fd(), SHUT_WR), 0);
        EXPECT_TRUE(op.Client().WaitClosed()) << NameOf(who) << rig.Tail();
    }
    EXPECT_TRUE(handlersGone.WaitFor(goneBefore + 3)) << rig.Tail();
    users.clear();

    // A new administrator logon is answered, and the server stops in order.
    auto admin = AcpOperator::Connect(rig.ClientPort());
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->LogOn(kvn::kStarterAdminUser, kAdminPassword), 1) << rig.Tail();
    EXPECT_NE(admin->SessionHandle("UNIX1"), 0u) << rig.Tail();
    admin.reset();
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    EXPECT_EQ(SanitizerReports(FileBytes(rig.Base() / "stdout")), std::vector<std::string>{}) << rig.Tail();
    // Nothing a hostile body asked for was written.
    EXPECT_EQ(FileBytes(config / kvn::kUserConfigFileName), userFile);
    EXPECT_EQ(FileBytes(config / kvn::kServerConfigFileName), serverFile);
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword, kOperPassword, kReaderPassword, kNewPassword}),
              std::vector<std::string>{});
    std::printf("hostile road: %zu rows in %.1f s\n", rows.size(),
                std::chrono::duration<double>(rowsTook).count());
}

} // namespace
} // namespace acceptance
