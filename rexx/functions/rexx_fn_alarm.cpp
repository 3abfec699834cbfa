// Alarm functions and alert-listener queries: alarms and events raised at an
// outside alert listener, its notification reports, acknowledgements and
// event history, each one text command sent through the script's binding of
// the alarm command sender (CRexxAlarm). Replies are read with CRexxDom.
//
// Script arguments may come from host screens: values placed in XML
// attributes are escaped, and a line-form field holding "|", CR or LF (which
// would add a field or a second command) is refused.
#include "rexx/rexx_alarm.h"
#include "rexx/rexx_conventions.h"
#include "rexx/functions/rexx_dom.h"
#include "rexx/rexx_functions.h"

#include "log/trace.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <strings.h>

namespace {

constexpr size_t kHostMax = 1023;        // the host work area
constexpr size_t kQuery2IdMax = 499;     // KVN_ALARM_QUERY2's event id
constexpr size_t kAckIdMax = 1023;       // KVN_ALARM_ACK's event id
constexpr size_t kServerIdMax = 257;     // a received server event id
constexpr size_t kShortReply = 9;        // replies this short are codes, not XML
// Longest settings text KVN_ALARM_CONFIG takes; a longer one makes the call itself incorrect.
constexpr size_t kConfigMax = 1023;

// Results of the sending functions beside the library's codes.
enum : int {
    ALARM_NOT_LOADED = -1,
    ALARM_INVALID = -4,
    ALARM_SHUTDOWN = -5,
};

// An omitted argument and one past the count both come back empty, so the callers need a single
// test for "missing". The text ends at its first zero byte: "ab", a zero byte and "cd" give "ab",
// so the checks see just what a C string carries to the library.
std::string Arg(ULONG argc, PRXSTRING argv, ULONG i)
{
    if (i >= argc || !RexxArgGiven(argv[i]))
        return {};
    return std::string(argv[i].strptr, argv[i].strlength).c_str(); // a C text, as the library takes it
}

// A value made safe for a log line: control characters as "\xNN".
std::string LogSafe(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // The unsigned type keeps bytes above 0x7F, as in UTF-8 text, out of the control range. A
        // line feed, 0x0A, is written as \x0A from its upper digit 0 and lower digit A.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// Text for an XML attribute value between double quotes.
std::string XmlEscape(std::string_view text)
{
    // One pass over the input, so the "&" of an entity just written is not escaped again; for the
    // same reason a value must go through here once. Tab and line ends become character references
    // because an XML parser turns the bare characters into spaces within an attribute value.
    std::string out;
    for (const char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += ch; break;
        }
    }
    return out;
}

// XML 1.0 cannot carry other control characters at all.
bool XmlCarries(std::string_view text)
{
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

// A line-form field may not hold a separator or a line end.
bool LineFieldOk(std::string_view text)
{
    return text.find_first_of("|\r\n") == std::string_view::npos;
}

bool XmlFieldsOk(CTrace& trace, std::initializer_list<std::string_view> fields)
{
    for (const std::string_view field : fields) {
        if (!XmlCarries(field)) {
            KVN_LOG(LOG_ERROR, "Alarm argument refused: control character in '%s'", LogSafe(field).c_str());
            return false;
        }
    }
    return true;
}

bool LineFieldsOk(CTrace& trace, std::initializer_list<std::string_view> fields)
{
    for (const std::string_view field : fields) {
        if (!LineFieldOk(field)) {
            KVN_LOG(LOG_ERROR, "Alarm argument refused: '|' or line end in '%s'", LogSafe(field).c_str());
            return false;
        }
    }
    return true;
}

// The host and port of a sending function; false when the host does not
// fit its work area.
bool ResolveHost(CTrace& trace, const RexxAlarmSettings& settings, std::string host, bool takeDefault,
                 std::string& outHost, int32_t& outPort)
{
    // The limit is applied to the text as the script gave it, before a replacement name is put in
    // and before the port is split off.
    if (host.size() > kHostMax) {
        KVN_LOG(LOG_ERROR, "Alarm host refused: longer than %zu characters", kHostMax);
        return false;
    }
    // Replacing the name comes before the search for a colon, so a port written in the configured
    // host is honoured too. KVN_ALARM_QUERY2 and KVN_ALARM_ACK pass takeDefault as false, and
    // "DEFAULT" is then an ordinary host name.
    if (host == "0")
        host = "localhost";
    else if (takeDefault && ::strcasecmp(host.c_str(), "DEFAULT") == 0)
        host = settings.host;
    outPort = settings.port;
    // "srv:5530" gives host srv and port 5530. With "srv:" or "srv:x" the error is logged but the
    // call goes on with srv and the port from the settings.
    if (const size_t colon = host.find(':'); colon != std::string::npos) {
        const std::string rest = host.substr(colon + 1);
        if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
            outPort = static_cast<int32_t>(std::strtol(rest.c_str(), nullptr, 10));
            KVN_LOG(LOG_STATE, "Using input port number %d", outPort);
        } else {
            KVN_LOG(LOG_ERROR, "Invalid input port number '%s'. Using default port number", LogSafe(rest).c_str());
        }
        host.resize(colon);
    }
    outHost = host;
    return true;
}

// The quoted server event id "..." split into what lies between the quotes;
// false when it does not end with a quote or is shorter than 3 characters.
bool QuotedInner(const std::string& id, std::string& inner)
{
    // Three characters are the two quotes and at least one between them, so a bare pair of quotes
    // is refused. A quote inside the id is kept and is left to XmlEscape or the line form.
    if (id.size() < 3 || id.front() != '"' || id.back() != '"')
        return false;
    inner = id.substr(1, id.size() - 2);
    return true;
}

// The severity of KVN_ALARM and KVN_ALARM_SET: argument 4, or ALARM.
bool Severity(ULONG argc, PRXSTRING argv, std::string& severity)
{
    severity = Arg(argc, argv, 3);
    if (severity.empty())
        severity = "ALARM";
    // The comparison is exact, so "warning" is refused. As the value can be one of three plain
    // words only, the callers leave it out of their field checks.
    return severity == "ALARM" || severity == "WARNING" || severity == "OK";
}

// Shut-down check and library load, shared by every sending function: 0 to
// go on, else the result.
int Prepare(CTrace& trace, CRexxAlarm& alarm, const char* shutdownText)
{
    // Asked before the library is loaded, so a server that is closing does not load it for an
    // alarm that will not be sent.
    if (CRexxAlarm::IsServerShuttingDown()) {
        KVN_LOG(LOG_ERROR, "%s", shutdownText);
        return ALARM_SHUTDOWN;
    }
    return alarm.LoadAlarmDll();
}

// The reply area of alarm_cmdEx: the longest reply and its zero byte.
std::string ReplyArea()
{
    // Filled with zero bytes, so reading it back as a C text gives an empty reply when the library
    // writes nothing. The extra byte leaves room for the end of the longest reply.
    return std::string(KVALARM_REPLY_MAX + 1, '\0');
}

// The arguments KVN_ALARM and KVN_ALARM_SET share.
struct AlarmArgs {
    std::string host;
    std::string id;
    std::string description;
    std::string severity;
};

// Steps 2 and 3 of KVN_ALARM and KVN_ALARM_SET: false for an empty
// argument or a severity not allowed.
bool ReadAlarmArgs(CRexxAlarm& alarm, ULONG argc, PRXSTRING argv, AlarmArgs& args)
{
    args.host = Arg(argc, argv, 0);
    const std::string id = Arg(argc, argv, 1);
    args.description = Arg(argc, argv, 2);
    // Tested on the id as the script gave it. After the prefix is added, a missing id would no
    // longer be empty and would pass.
    if (args.host.empty() || id.empty() || args.description.empty())
        return false;
    args.id = alarm.Settings().prefix + id;
    return Severity(argc, argv, args.severity);
}

constexpr ULONG kAnyCount = 0xFFFFFFFF;

} // namespace

KVN_REXX_FUNCTION(KvnAlarmConfig)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAlarmConfig");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, kAnyCount)))
        return rc;
    CRexxAlarm& alarm = CRexxAlarm::ForThisScript();
    // Any count other than one, so two or more arguments as well as none, returns the report and
    // changes nothing.
    if (argc != 1)
        return SetReturnText(result, alarm.Settings().Report());
    if (!RexxArgGiven(argv[0]) || argv[0].strlength > kConfigMax)
        return REXX_INCORRECT_CALL;
    const std::string text = Arg(argc, argv, 0);
    KVN_LOG(LOG_STATE, "KVN_ALARM_CONFIG string: %s", LogSafe(text).c_str());
    // Changes the settings of this script's own binding, which the later alarm calls of the script
    // read for host, port, prefix and command form.
    set_return_int(result, alarm.Settings().Apply(text));
    return REXX_VALID_CALL;
}

// One code runs through the function: each step is taken only while rc is 0, and the first failure
// becomes the result. The script therefore gets a number both for a refusal, such as -4 or -5, and
// for the library's own answer.
KVN_REXX_FUNCTION(KvnAlarm)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAlarm");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(3, kAnyCount)))
        return rc;
    CRexxAlarm& alarm = CRexxAlarm::ForThisScript();
    const RexxAlarmSettings& settings = alarm.Settings();
    AlarmArgs args;
    std::string host;
    int32_t port = 0;
    int rc = 0;
    if (!ReadAlarmArgs(alarm, argc, argv, args)) {
        rc = ALARM_INVALID;
    } else {
        KVN_LOG(LOG_STATE, "KvnAlarm host=%s id=%s  desc=%s  sev=%s xml=%s", LogSafe(args.host).c_str(),
                LogSafe(args.id).c_str(), LogSafe(args.description).c_str(), args.severity.c_str(),
                settings.xml ? "Yes" : "No");
        // The check follows the form the command will take. XML can carry "|" and escaped line
        // ends but not other control characters, while in the line form "|" separates fields. The
        // id is checked with its prefix, as it will be sent.
        const bool fieldsOk = settings.xml ? XmlFieldsOk(trace, {args.id, args.description})
                                           : LineFieldsOk(trace, {args.id, args.description});
        if (!fieldsOk || !ResolveHost(trace, settings, args.host, true, host, port))
            rc = ALARM_INVALID;
    }
    if (rc == 0)
        rc = Prepare(trace, alarm, "KORVANE Server shutdown in progress. Alarm not send");
    if (rc == 0) {
        std::string command;
        if (settings.xml) {
            command = "<transmission><ListenerMessage Command=\"send\"><Message EventType=\"DataException\" "
                      "ParameterId=\"" + XmlEscape(args.id) + "\" Severity=\"" + XmlEscape(args.severity) +
                      "\" Description=\"" + XmlEscape(args.description) +
                      "\" /></ListenerMessage></transmission>\n";
        } else {
            // The values go in unescaped here, which is why LineFieldsOk has to come first: a "|"
            // in the description would start a further field. The closing line feed ends the
            // command.
            command = "send EventType=DataException|ParameterId=" + args.id + "|Description=" +
                      args.description + "|Severity=" + args.severity + "\n";
        }
        rc = alarm.Cmd()(alarm.Flags(), host.c_str(), port, command.c_str());
        // Written after the call so that the entry holds its code, whether the alarm went out or
        // failed.
        alarm.WriteAlarmLog(rc, command);
    }
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

KVN_REXX_FUNCTION(KvnAlarmFF)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAlarmFF");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(2)))
        return rc;
    CRexxAlarm& alarm = CRexxAlarm::ForThisScript();
    const std::string hostArg = Arg(argc, argv, 0);
    const std::string text = Arg(argc, argv, 1);
    std::string host;
    int32_t port = 0;
    int rc = 0;
    if (hostArg.empty() || text.empty()) {
        rc = ALARM_INVALID;
    } else {
        KVN_LOG(LOG_STATE, "KvnAlarmFF host: %s text: %s", LogSafe(hostArg).c_str(), LogSafe(text).c_str());
        // The script writes the fields itself; only a second line is refused.
        if (text.find_first_of("\r\n") != std::string::npos) {
            KVN_LOG(LOG_ERROR, "Alarm argument refused: line end in '%s'", LogSafe(text).c_str());
            rc = ALARM_INVALID;
        } else if (!ResolveHost(trace, alarm.Settings(), hostArg, true, host, port)) {
            rc = ALARM_INVALID;
        }
    }
    if (rc == 0)
        rc = Prepare(trace, alarm, "KORVANE Server shutdown in progress. Alarm not send");
    if (rc == 0) {
        // The line form is used whatever the xml setting says. Text "A=1|B=2" goes out as "send
        // A=1|B=2" and a line feed, so the separators are the script's own.
        const std::string command = "send " + text + "\n";
        rc = alarm.Cmd()(alarm.Flags(), host.c_str(), port, command.c_str());
        alarm.WriteAlarmLog(rc, command);
    }
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

// Like KVN_ALARM up to the sending, but it asks for a receipt and returns the server event id. The
// command is XML whatever the setting, so the XML check applies without a choice of form.
KVN_REXX_FUNCTION(KvnAlarmSet)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAlarmSet");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(3, kAnyCount)))
        return rc;
    CRexxAlarm& alarm = CRexxAlarm::ForThisScript();
    const RexxAlarmSettings& settings = alarm.Settings();
    AlarmArgs args;
    std::string host;
    int32_t port = 0;
    int rc = 0;
    if (!ReadAlarmArgs(alarm, argc, argv, args)) {
        rc = ALARM_INVALID;
    } else {
        KVN_LOG(LOG_STATE, "KvnAlarmSet host=%s id=%s  desc=%s  sev=%s xml=%s", LogSafe(args.host).c_str(),
                LogSafe(args.id).c_str(), LogSafe(args.description).c_str(), args.severity.c_str(),
                settings.xml ? "Yes" : "No");
        if (!XmlFieldsOk(trace, {args.id, args.description}) ||
            !ResolveHost(trace, settings, args.host, true, host, port))
            rc = ALARM_INVALID;
    }
    if (rc == 0)
        rc = Prepare(trace, alarm, "KORVANE Server shutdown in progress. Alarm not send");
    if (rc != 0) {
        set_return_int(result, rc);
        return REXX_VALID_CALL;
    }
    const std::string command =
        "<transmission><ListenerMessage Command=\"send\" Receipt=\"true\"><Message ParameterId=\"" +
        XmlEscape(args.id) + "\" Severity=\"" + XmlEscape(args.severity) + "\" Description=\"" +
        XmlEscape(args.description) + "\" /></ListenerMessage></transmission>\n";
    std::string area = ReplyArea();
    rc = alarm.CmdEx()(alarm.Flags(), host.c_str(), port, command.c_str(), area.data());
    const std::string reply = area.c_str();
    KVN_LOG(LOG_STATE, "KvnAlarmEx returns: %s", LogSafe(reply).c_str());
    // The sender's code goes to the alarm log only. What the script gets is the reply or what is
    // read from it.
    alarm.WriteAlarmLog(rc, command);
    // Nine characters or fewer are passed on as they are: a reply of "-14" reaches the script as
    // "-14" and is not reported as bad XML.
    if (reply.size() <= kShortReply)
        return SetReturnText(result, reply);
    CRexxDom dom;
    std::string id;
    // ParseId returns the id with its quotes, so the limit allows two more characters: 257 + 2 =
    // 259.
    if (dom.ParseId(reply, id) != 0 || id.size() > kServerIdMax + 2) {
        // A failed ParseId leaves the id empty and has logged its own reason, so this message is
        // kept for an id that was read but is too long.
        if (!id.empty())
            KVN_LOG(LOG_ERROR, "Server event id refused: longer than %zu characters", kServerIdMax);
        return SetReturnText(result, "-20");
    }
    // The quotes stay on. KVN_ALARM_QUERY2 and KVN_ALARM_ACK tell a server event id from a bare
    // event id by the leading quote.
    return SetReturnText(result, id);
}

KVN_REXX_FUNCTION(KvnAlarmQuery)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAlarmQuery");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(2, kAnyCount)))
        return rc;
    CRexxAlarm& alarm = CRexxAlarm::ForThisScript();
    const RexxAlarmSettings& settings = alarm.Settings();
    const std::string hostArg = Arg(argc, argv, 0);
    const std::string id = Arg(argc, argv, 1);
    std::string host;
    // The id without its quotes, filled by the condition below on either path: QuotedInner takes
    // the 77 out of a quoted id, while the comma expression copies a bare 77 and yields false,
    // meaning no error.
    std::string inner;
    int32_t port = 0;
    int rc = 0;
    if (hostArg.empty() || id.empty()) {
        rc = ALARM_INVALID;
    } else {
        KVN_LOG(LOG_STATE, "KvnAlarmQuery host: %s id: %s", LogSafe(hostArg).c_str(), LogSafe(id).c_str());
        // A bare id is put in quotes; a quoted one must be whole.
        if (id.front() == '"' ? !QuotedInner(id, inner) : (inner = id, false)) {
            KVN_LOG(LOG_ERROR, "Server event id refused: %s", LogSafe(id).c_str());
            rc = ALARM_INVALID;
        } else if (!XmlFieldsOk(trace, {inner}) || !ResolveHost(trace, settings, hostArg, true, host, port)) {
            rc = ALARM_INVALID;
        }
    }
    if (rc == 0)
        rc = Prepare(trace, alarm, "KORVANE Server shutdown in progress. AlarmQuery not send");
    if (rc != 0) {
        set_return_int(result, rc);
        return REXX_VALID_CALL;
    }
    // The quotes are put back around the escaped text, so a quote within the id becomes &quot; and
    // cannot end the attribute early.
    const std::string quoted = "\"" + XmlEscape(inner) + "\"";
    // Without getAll the query names five fields: Status and the four that ProcessListernerMsg
    // reads from a record. With it the list is left out.
    const std::string query =
        settings.getAll
            ? "<Query VXCommand=\"GetNotificationReport\" ServerEventId=" + quoted + "></Query>"
            : "<Query VXCommand=\"GetNotificationReport\" ServerEventId=" + quoted +
                  " Fields=\"Assigned,Policy,NotificationTime,Username,Status\"></Query>";
    const std::string command = "<transmission><Command Command=\"runQuery\" SendingChannel=\"VXCommand\" "
                                "ReceivingChannel=\"VXResponse\" QueryTimeOut=\"60000\">" +
                                query + "</Command></transmission>\n";
    std::string area = ReplyArea();
    rc = alarm.CmdEx()(alarm.Flags(), host.c_str(), port, command.c_str(), area.data());
    alarm.WriteAlarmLog(rc, command);
    const std::string reply = area.c_str();
    // With parsing on, the records go to the log and the script learns only whether the report
    // could be read: "0" or "-20". With it off, or for a short reply, the script gets the reply
    // text itself.
    if (settings.parse && reply.size() > kShortReply) {
        CRexxDom dom;
        return SetReturnText(result, dom.ParseQuery(reply) == 0 ? "0" : "-20");
    }
    return SetReturnText(result, reply);
}

// Unlike KVN_ALARM_QUERY, a missing or refused argument gives an empty text here and not -4. A
// number comes back from Prepare or from the sender.
KVN_REXX_FUNCTION(KvnAlarmQuery2)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAlarmQuery2");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(2)))
        return rc;
    CRexxAlarm& alarm = CRexxAlarm::ForThisScript();
    const std::string hostArg = Arg(argc, argv, 0);
    const std::string id = Arg(argc, argv, 1);
    if (hostArg.empty() || id.empty())
        return SetReturnText(result, "");
    KVN_LOG(LOG_STATE, "KvnAlarmQuery2 host: %s id: %s", LogSafe(hostArg).c_str(), LogSafe(id).c_str());
    std::string inner;
    // The leading quote selects the column searched: a quoted "77" is looked up as ServerEventId,
    // a bare 77 as EventId.
    const bool serverId = id.front() == '"';
    std::string host;
    int32_t port = 0;
    // The order matters: the conditional fills inner, and the XML check after it reads it. The
    // length limit is measured on the id with its quotes, if it has them.
    if (id.size() > kQuery2IdMax || (serverId ? !QuotedInner(id, inner) : (inner = id, false)) ||
        !XmlFieldsOk(trace, {inner}) || !ResolveHost(trace, alarm.Settings(), hostArg, false, host, port)) {
        KVN_LOG(LOG_ERROR, "Event id refused: %s", LogSafe(id).c_str());
        return SetReturnText(result, "");
    }
    int rc = Prepare(trace, alarm, "KORVANE Server shutdown in progress. AlarmQuery2 not send");
    if (rc != 0) {
        set_return_int(result, rc);
        return REXX_VALID_CALL;
    }
    // The id enters the statement only as a string literal.
    std::string literal;
    // Doubling the apostrophe keeps it inside the SQL literal: O'Neil becomes O''Neil.
    for (const char ch : inner) {
        literal += ch;
        if (ch == '\'')
            literal += '\'';
    }
    const std::string sql = std::string("SELECT EventId, Assigned, EventDate FROM VX_HistoryEvents_TBL WHERE ") +
                            (serverId ? "ServerEventId" : "EventId") + " = '" + literal + "'";
    // The statement is quoted twice, for SQL above and for XML here. The order has to stay so,
    // because the receiver undoes the XML escapes first and must then find valid SQL.
    const std::string command =
        "<transmission><Command Command=\"runQuery\" SendingChannel=\"eventDbInput\" "
        "ReceivingChannel=\"eventDbOutput\" TargetListener=\"EventDatabaseListener\" QueryTimeOut=\"60\">"
        "<Query Command=\"Query\" SQL=\"" + XmlEscape(sql) + "\"></Query></Command></transmission>\n";
    std::string area = ReplyArea();
    rc = alarm.CmdEx()(alarm.Flags(), host.c_str(), port, command.c_str(), area.data());
    CRexxDom dom;
    // The reply does not affect the result; this pass logs a reply that does not have the expected
    // shape. The script gets the sender's code.
    dom.DomInit(area.c_str());
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

KVN_REXX_FUNCTION(KvnAlarmReload)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAlarmReload");
    BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, kAnyCount));
    // The call ends as incorrect whatever BeginRexxCall answered, so its result is not looked at.
    return REXX_INCORRECT_CALL;
}

KVN_REXX_FUNCTION(KvnAlarmUnload)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAlarmUnload");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, kAnyCount)))
        return rc;
    // Acts on this script's binding. A later sending function goes through Prepare, which asks for
    // the library to be loaded again.
    CRexxAlarm::ForThisScript().UnLoadAlarmDll();
    return SetReturnText(result, "0");
}

// Empty or refused arguments give an empty text, and otherwise the script gets a number. As in
// KVN_ALARM_QUERY2, a leading quote marks a server event id.
KVN_REXX_FUNCTION(KvnAlarmAck)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAlarmAck");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(3)))
        return rc;
    CRexxAlarm& alarm = CRexxAlarm::ForThisScript();
    const RexxAlarmSettings& settings = alarm.Settings();
    const std::string hostArg = Arg(argc, argv, 0);
    const std::string id = Arg(argc, argv, 1);
    const std::string user = Arg(argc, argv, 2);
    if (hostArg.empty() || id.empty() || user.empty())
        return SetReturnText(result, "");
    KVN_LOG(LOG_STATE, "KvnAlarmAck host: %s id: %s user: %s", LogSafe(hostArg).c_str(), LogSafe(id).c_str(),
            LogSafe(user).c_str());
    const bool serverId = id.front() == '"';
    std::string inner;
    std::string host;
    int32_t port = 0;
    // Done ahead of the combined test below, on the id still in its quotes. Neither check objects
    // to a quote, so a quoted id passes here and QuotedInner judges its form.
    const bool fieldsOk = settings.xml ? XmlFieldsOk(trace, {id, user}) : LineFieldsOk(trace, {id, user});
    if (id.size() > kAckIdMax || (serverId ? !QuotedInner(id, inner) : (inner = id, false)) || !fieldsOk ||
        !ResolveHost(trace, settings, hostArg, false, host, port)) {
        KVN_LOG(LOG_ERROR, "Acknowledge refused: %s", LogSafe(id).c_str());
        return SetReturnText(result, "");
    }
    int rc = Prepare(trace, alarm, "KORVANE Server shutdown in progress. Ack not send");
    if (rc != 0) {
        set_return_int(result, rc);
        return REXX_VALID_CALL;
    }
    std::string command;
    if (settings.xml) {
        const std::string query =
            serverId ? "<Query VXCommand=\"Acknowledge\" ServerEventId=\"" + XmlEscape(inner) + "\" Username=\"" +
                           XmlEscape(user) + "\"></Query>"
                     : "<Query VXCommand=\"Acknowledge\" VXEventId=\"" + XmlEscape(inner) + "\" Username=\"" +
                           XmlEscape(user) + "\"></Query>";
        command = "<transmission><ListenerMessage Command=\"runQuery\" SendingChannel=\"VXCommand\" "
                  "ReceivingChannel=\"VXResponse\" QueryTimeOut=\"0\">" +
                  query + "</ListenerMessage></transmission>\n";
    } else {
        // The line form sends the id without quotes and lets the field name carry the difference:
        // a quoted "77" becomes ServerEventId=77, a bare 77 becomes VXEventId=77.
        command = std::string("runQuery SendingChannel=VXCommand|ReceivingChannel=VXResponse|VXCommand=Acknowledge|") +
                  (serverId ? "ServerEventId=" : "VXEventId=") + inner + "|Username=" + user + "\n";
    }
    // The call needs a place for the reply, but the reply is not read: the sender's code is the
    // whole result.
    std::string area = ReplyArea();
    rc = alarm.CmdEx()(alarm.Flags(), host.c_str(), port, command.c_str(), area.data());
    alarm.WriteAlarmLog(rc, command);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

// Sends nothing and returns an empty text. The third argument is required by the count but not
// used, and the log line appears only when both host and id have a value.
KVN_REXX_FUNCTION(KvnAlarmParse)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAlarmParse");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(3)))
        return rc;
    const std::string host = Arg(argc, argv, 0);
    const std::string id = Arg(argc, argv, 1);
    if (!host.empty() && !id.empty())
        KVN_LOG(LOG_STATE, "KvnAlarmParse host: %s id: %s", LogSafe(host).c_str(), LogSafe(id).c_str());
    return SetReturnText(result, "");
}
