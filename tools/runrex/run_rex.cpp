/*
 * Turns the command line into an EXEC record for a kvserver's peer port, and the server's answer
 * into console lines and an exit code. The main thread fills one static run state, applies the
 * options to the console, then starts a worker on that state and waits for it with a time limit.
 * The worker sends an ID record first; the EXEC record follows once the server has answered it. A
 * link without that answer is made again once, under a second link id. A bad command line, a
 * failed exchange or a reply that contains ERROR gives exit code 1.
 */
#include "tools/runrex/run_rex.h"

#include "platform/bytes.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <unistd.h>

namespace kvn::tools {

namespace {

// Indexed by hour and by minute in RunRexLinkId. The 71 characters cover 0 to 59, but they start
// over after 35 entries, so minutes 0 and 36 both give '1'.
constexpr std::string_view kLinkIdChars = "123456789ABCDEFGHIJKMLNOPQRSTUVWXWZ0123456789ABCDEFGHIJKMLNOPQRSTUVWXWZ";
// The link id's last character, by the process id.
constexpr std::string_view kProcessChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Has no full stop because RunRexThread continues the sentence with the two link ids it tried.
constexpr const char* kPermissionHint =
    "Ensure that the target KvServer has permitted this PC to send it Peer messages";

// Takes the arguments by value and keeps what was parsed so far, so a -debug, -silent or -loglevel
// that stood before the faulty word still governs how RunRexMain reports the error.
RunRexArgs Fail(RunRexArgs args, std::string text)
{
    args.action = RunRexArgs::Action::Error;
    args.error = std::move(text);
    return args;
}

// substr cuts at the end of s, so a shorter s compares unequal instead of throwing.
bool StartsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// The value after "=" of an option such as -wait=n.
bool OptionValue(std::string_view arg, long* value, bool* hasEquals)
{
    // *hasEquals lets the caller tell "-wait" (no '=') from "-wait=x" (bad number); both return
    // false. For "-wait=30", eq is 5 and "30" is parsed.
    const size_t eq = arg.find('=');
    *hasEquals = eq != std::string_view::npos;
    return *hasEquals && ParseDecimal(arg.substr(eq + 1), value);
}

// Filled by RunRexMain before the worker starts. The time and the process id stay here because the
// worker needs them again to form the second link id, which then replaces linkId. The console is
// borrowed, not owned.
struct RunRexState {
    RunRexArgs args;
    std::tm local{}; // the time of day at the start
    unsigned long processId = 0;
    std::string linkId;
    CToolConsole* console = nullptr;
};

// RunRexPrintRecord: the log line, and with -debug the record's fields.
void PrintRecord(const RunRexState& state, const char* label, const uint8_t* record, size_t size, bool exec)
{
    CToolConsole& console = *state.console;
    // The data starts after the 20 byte header that BuildRunRexRecord lays out. A record with no
    // more than a header counts as empty data, and the text ends at the first NUL.
    const char* data = size > 20 ? reinterpret_cast<const char*>(record + 20) : "";
    const size_t dataLength = size > 20 ? strnlen(data, size - 20) : 0;
    const std::string text(data, dataLength);
    // Level 1 logs the EXEC record alone, since Receive and the ID record pass exec as false;
    // level 2 logs each record.
    if (console.m_nLogLevel >= 2 || (console.m_nLogLevel == 1 && exec))
        console.WriteLogFile(std::string(label[0] == 'S' ? "Sent: " : "Recv: ") + " " + text);
    if (!console.m_bDebug)
        return;
    // An 8 byte header field, cut at its first NUL; empty when the record ends before the field
    // does.
    auto field = [&](size_t offset) {
        const char* p = reinterpret_cast<const char*>(record + offset);
        return std::string(p, size >= offset + 8 ? strnlen(p, 8) : 0);
    };
    // Reads a little-endian signed 16-bit number: the bytes 64 00 (hex) give 100. A record too
    // short for it gives 0.
    auto length = [&](size_t offset) {
        return size >= offset + 2 ? static_cast<int>(static_cast<int16_t>(record[offset] | (record[offset + 1] << 8)))
                                  : 0;
    };
    console.Print("%s...\n", label);
    console.Print(" LinkId.....: %s\n", field(0).c_str());
    console.Print(" DataType...: %s\n", field(8).c_str());
    console.Print(" DataReply..: %i\n", length(16));
    console.Print(" DataSend...: %i\n", length(18));
    console.Print(" Data.......: %s\n", text.c_str());
}

bool SendRecord(RunRexState& state, CToolSocket& socket, std::string_view type, std::string_view data,
                const char* label, bool exec)
{
    const std::vector<uint8_t> record = BuildRunRexRecord(state.linkId, type, data);
    // Logged before the send, so a record whose send fails has been shown as well.
    PrintRecord(state, label, record.data(), record.size(), exec);
    return socket.Send(*state.console, record.data(), record.size(), nullptr);
}

// One record into the buffer; its size, 0 with *error set when the receive
// failed (0 for a closed link).
size_t Receive(RunRexState& state, CToolSocket& socket, uint8_t* buffer, int* error)
{
    // Clearing the whole buffer removes the previous record and puts zeros behind a shorter one.
    // RunRexThread relies on that when it reads the data from byte 20 as a C string.
    std::memset(buffer, 0, kRunRexBufferSize);
    const size_t size = socket.ReceiveRecord(buffer, kRunRexBufferSize, error);
    if (size != 0)
        PrintRecord(state, "Received", buffer, size, false);
    return size;
}

// For a missing reply after the EXEC record. The hint is added because the receive error by itself
// does not tell a refusal from another broken link.
void ReportFailedReceive(RunRexState& state, int error)
{
    state.console->LogMessage(MsgLevel::Error, "Failed to receive message rc=%i", error);
    state.console->LogText(MsgLevel::Error, kPermissionHint);
}

// How the ID record fared on a connected link.
struct IdExchange {
    bool answered = false;
    bool sent = false;    // else the send failed (and said so)
    int receiveError = 0; // when sent and not answered
};

// Connects and introduces the link with its ID record. False when the link
// could not be made (said so); else the exchange in *id.
bool Introduce(RunRexState& state, CToolSocket& socket, uint8_t* buffer, IdExchange* id)
{
    CToolConsole& console = *state.console;
    const RunRexArgs& args = state.args;
    if (console.m_bDebug)
        console.LogMessage(MsgLevel::Normal, "host=%s, port=%i", args.host.c_str(),
                           static_cast<int>(static_cast<int16_t>(args.port)));
    if (!socket.Connect(console, args.host, args.port))
        return false;
    *id = IdExchange{};
    // Nothing is received when the send failed, so receiveError stays 0 and sent tells the two
    // cases apart. Any non-empty record counts as the answer; its content is not examined here.
    id->sent = SendRecord(state, socket, "ID", kRunRexIdData, "Sending", false);
    id->answered = id->sent && Receive(state, socket, buffer, &id->receiveError) != 0;
    return true;
}

// RunRexThread: the whole exchange; the exit code. A link the server closes
// in answer to its ID record (it refuses a link id another link uses, and a
// peer it does not permit) is made once more with another link id; once the
// EXEC record went out, nothing is tried again.
int RunRexThread(RunRexState& state)
{
    CToolConsole& console = *state.console;
    const RunRexArgs& args = state.args;
    CToolSocket socket;
    if (!socket.Open(console))
        return 1;
    auto buffer = std::make_unique<uint8_t[]>(kRunRexBufferSize);
    int exitFlag = 0;
    IdExchange id;
    bool linked = Introduce(state, socket, buffer.get(), &id);
    if (linked && !id.answered) {
        // Copied before linkId is overwritten, because the messages below name both ids.
        const std::string refused = state.linkId;
        state.linkId = RunRexLinkId(state.local, state.processId, 1);
        console.LogMessage(MsgLevel::Normal, "The link with link id %s was closed after its ID record. Trying link id %s",
                           refused.c_str(), state.linkId.c_str());
        // The second try starts from a closed and newly opened socket. Introduce resets id once it
        // has connected, so nothing of the first exchange is left in it.
        socket.Close();
        linked = socket.Open(console) && Introduce(state, socket, buffer.get(), &id);
        if (linked && !id.answered) {
            // A failed send has already been reported, so the receive error is added only when the
            // ID record went out.
            if (id.sent)
                console.LogMessage(MsgLevel::Error, "Failed to receive message rc=%i", id.receiveError);
            console.LogMessage(MsgLevel::Error, "%s, and that no other program uses link id %s or %s", kPermissionHint,
                               refused.c_str(), state.linkId.c_str());
        }
    }
    // The order of the conditions matters: SendRecord comes last, so the EXEC record goes out only
    // on a link whose ID record was answered.
    if (!linked || !id.answered || !SendRecord(state, socket, "EXEC", RunRexExecData(args), "Sending:", true)) {
        exitFlag = 1;
    } else {
        console.LogMessage(MsgLevel::Normal, "Message sent");
    }
    // Without -wait no reply is read, and the link is held open for 3 seconds before it is closed.
    // The exit code then tells only whether the EXEC record was sent.
    if (args.wait == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    } else if (exitFlag == 0) {
        int error = 0;
        // No time limit is passed here; the bound on the wait is the one RunRexMain gives to
        // RunWorker.
        if (Receive(state, socket, buffer.get(), &error) == 0) {
            ReportFailedReceive(state, error);
            exitFlag = 1;
        } else {
            const std::string data(reinterpret_cast<const char*>(buffer.get() + 20));
            // The server reports a failed start or script as text. The message begins at the word
            // ERROR, dropping what precedes it, and the search is case-sensitive.
            if (const size_t at = data.find("ERROR"); at != std::string::npos) {
                console.LogText(MsgLevel::Error, std::string_view(data).substr(at));
                exitFlag = 1;
            } else {
                console.LogMessage(MsgLevel::Normal, "Received: %s", data.c_str());
            }
        }
    }
    socket.Close();
    return exitFlag;
}

} // namespace

std::string RunRexLinkId(const std::tm& local, unsigned long processId, int attempt)
{
    // An index outside the table gives '1' instead of reading past its end.
    auto at = [](int i) { return i >= 0 && static_cast<size_t>(i) < kLinkIdChars.size() ? kLinkIdChars[i] : '1'; };
    std::string id = "KVRR";
    id += at(local.tm_hour);
    id += at(local.tm_min);
    const size_t n = kProcessChars.size();
    // At 14:05 with process id 1234, hour 14 gives 'F', minute 5 gives '6' and 1234 % 36 = 10
    // gives 'A', so the id is "KVRRF6A".
    size_t index = processId % n;
    // The step is 1 to 35, never a multiple of 36, so the character must change. For process id
    // 1234 it is 1 + 34 % 35 = 35, and (10 + 35) % 36 = 9 gives '9'. Process ids 1234 and 1270
    // share 'A' at first, but the second one steps by 1 to 'B'.
    if (attempt > 0) // another character than the first try's
        index = (index + 1 + (processId / n) % (n - 1)) % n;
    id += kProcessChars[index];
    return id;
}

RunRexArgs ParseRunRexArgs(const std::vector<std::string>& argv)
{
    RunRexArgs args;
    // The program name is collected too, so the host is at index 1, the script at 2 and its
    // parameters from 3 on.
    std::vector<std::string> positional;
    for (const std::string& arg : argv) {
        // Options may stand anywhere, even behind the script name. An empty argument counts as
        // positional and so keeps its place among the parameters.
        if (arg.empty() || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        // Ends the parsing at once: later words can no longer turn the help request into an error.
        if (arg.size() > 1 && arg[1] == '?') {
            args.action = RunRexArgs::Action::Usage;
            return args;
        }
        if (arg == "-debug") {
            args.debug = true;
        } else if (arg == "-silent") {
            args.silent = true;
        } else if (StartsWith(arg, "-loglevel")) {
            long value = 0;
            bool hasEquals = false;
            if (!OptionValue(arg, &value, &hasEquals))
                return Fail(args, hasEquals ? "Invalid number in -loglevel parameter. See -? for syntax"
                                            : "Missing '=' in -loglevel parameter. See -? for syntax");
            args.logLevel = LogLevelFromValue(value);
        } else if (StartsWith(arg, "-wait")) {
            long value = 0;
            bool hasEquals = false;
            if (!OptionValue(arg, &value, &hasEquals))
                return Fail(args, hasEquals ? "Invalid number in -wait parameter. See -? for syntax"
                                            : "Missing '=' in -wait parameter. See -? for syntax");
            // The upper limit also keeps RunRexMain's sum in range: (86400 + 4) * 1000 = 86404000
            // milliseconds fits an int.
            if (value < 0 || value > kRunRexMaxWait)
                return Fail(args, "The -wait value must be 0 to 86400 seconds. See -? for syntax");
            args.wait = value;
        }
        // Any other "-" word is dropped.
    }
    if (positional.size() < 2)
        return Fail(args, "Missing hostname. See -? for syntax");
    if (positional.size() < 3)
        return Fail(args, "Missing script name. See -? for syntax");
    if (!SplitHostPort(positional[1], &args.host, &args.port))
        return Fail(args, "The port must be 1 to 65535. See -? for syntax");
    args.script = positional[2];
    args.parameters.assign(positional.begin() + 3, positional.end());
    // Measured on the finished data, so "Ex " takes 3 of the 32767 bytes and each parameter's
    // blank one more. BuildRunRexRecord depends on this check when it narrows the size to 16 bits.
    if (RunRexExecData(args).size() > kRunRexMaxData)
        return Fail(args, "Script name and parameters longer than 32767 bytes. See -? for syntax");
    return args;
}

// Parameters are joined without quotes, so one that contains blanks can't be told from several.
// Script hello.rex with parameter a gives "Ex hello.rex a".
std::string RunRexExecData(const RunRexArgs& args)
{
    std::string data = "Ex " + args.script;
    for (const std::string& p : args.parameters)
        data += " " + p;
    return data;
}

std::vector<uint8_t> BuildRunRexRecord(std::string_view linkId, std::string_view type, std::string_view data)
{
    // PrintRecord reads these same offsets, so the two must change together: link id at 0, type at
    // 8, reply length at 16, data length at 18, data at 20. "Ex hello.rex a" has 14 bytes, so
    // bytes 18 and 19 are 0E 00 (hex) and the record is 34 bytes long.
    ByteWriter w;
    // A longer id is cut to 7 characters and a shorter one filled with blanks, which keeps the
    // type at offset 8.
    std::string id(linkId.substr(0, 7));
    id.resize(7, ' ');
    w.bytes(id);
    w.u8(' ');
    std::string typeField(type.substr(0, 8));
    typeField.resize(8, '\0');
    w.bytes(typeField);
    w.u16le(static_cast<uint16_t>(kRunRexReplyLength));
    w.u16le(static_cast<uint16_t>(data.size()));
    w.bytes(data);
    return w.take();
}

std::string RunRexUsage()
{
    char version[64];
    std::snprintf(version, sizeof version, "KvRunRex version %i\n", kRunRexVersion);
    std::string text = version;
    for (const char* line : {
             "purpose: Start specified REXX script inside ZYRMO",
             "usage:--------------------------------------------------------------",
             "KvRunRex [-?] [-debug] [-silent] [-loglevel=n] [-wait=n]",
             "         host[:port] scriptname [parm-1] [parm-n]",
             "",
             "        -? = This help text",
             "    -debug = Display trace/debug information",
             "   -silent = Only error messages will appear on the screen",
             " -loglevel : 0=none (default), 1=normal, 2=all. File = KvRunRex.log",
             "      -wait: Seconds to wait for a response. The default is 0",
             "             KvServer will repond when the script completes.",
             "      host = PC with KvServer running",
             "             Note: ZYRMO must have peer enabled for this ip address",
             "     :port = Specify if different from 1040",
             "scriptname = Name of REXX script on the KvServer PC to be started",
             "     parms = Optional parameters to the REXX script",
             "--------------------------------------------------------------------",
             "For example: KvRunRex localhost MyScript.rex SYS1 \"Device open error\" ATTN",
             "",
             "KvRunRex is part of KVN, remote operations and console automation.",
             "It is distributed with KVN under the terms of the KVN licence.",
             "It comes with no warranty of any kind, to the extent the law permits.",
             "Use it only with servers you are allowed to operate.",
             "Report problems to the team that runs your KVN installation.",
         }) {
        text += line;
        text += '\n';
    }
    return text;
}

void RunRexMain(int argc, char** argv, CToolConsole::Clock clock)
{
    if (!clock)
        clock = [] { return std::time(nullptr); };
    // The run state lives until the process ends: the worker may still use
    // it when the main thread's wait runs out.
    static RunRexState state;
    // Static like the state, which holds a plain pointer to it that the worker uses.
    static std::unique_ptr<CToolConsole> console;
    console = std::make_unique<CToolConsole>(kRunRexLogFile, clock);
    state.console = console.get();

    const std::time_t now = clock();
    ::localtime_r(&now, &state.local);
    state.processId = static_cast<unsigned long>(::getpid());
    // Needs the local time and the process id set just above.
    state.linkId = RunRexLinkId(state.local, state.processId, 0);

    state.args = ParseRunRexArgs(std::vector<std::string>(argv, argv + argc));
    // Set before the outcome is looked at, because the error message below already goes through
    // this console.
    console->m_bDebug = state.args.debug;
    console->m_bSilent = state.args.silent;
    console->m_nLogLevel = state.args.logLevel;
    if (state.args.action == RunRexArgs::Action::Usage) {
        // Written straight to stdout, not through the console, so -silent has no part in it.
        std::fputs(RunRexUsage().c_str(), stdout);
        EndProcess(0);
    }
    if (state.args.action == RunRexArgs::Action::Error) {
        console->LogText(MsgLevel::Error, state.args.error);
        EndProcess(1);
    }
    // Written by the worker and read by the main thread, hence atomic; static so that the lambda
    // needs no capture.
    static std::atomic<int> exitFlag{0};
    RunWorker(
        [] {
            const int code = RunRexThread(state);
            exitFlag = code;
            return code;
        },
        static_cast<int>((state.args.wait + 4) * 1000));
    console->LogMessage(MsgLevel::Normal, "No response received. Closing...");
    EndProcess(exitFlag.load());
}

} // namespace kvn::tools
