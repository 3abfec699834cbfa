/*
 * Turns a command line into one message, sends it over a single connection and ends the process
 * with the result. SendMain has ParseSendArgs build a SendArgs without printing anything, copies
 * the options to the console, and then either shows the usage text, shows the error, or hands
 * SendThread to RunWorker. The parsed arguments and the console pointer must be in the shared
 * SendState before the worker starts, because SendThread takes its input from there.
 */
#include "tools/send/send.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace kvn::tools {

namespace {

constexpr const char* kConnectHint = "Korvane must be running on the host PC and have a Message Collector defined.";

// Works on a copy of the arguments read so far, so options parsed before the error survive and
// SendMain can still apply them to the console.
SendArgs Fail(SendArgs args, std::string text)
{
    args.action = SendArgs::Action::Error;
    args.error = std::move(text);
    return args;
}

struct SendState {
    SendArgs args;
    CToolConsole* console = nullptr;
};

// SendThread: one connection, one send; the exit code.
int SendThread(SendState& state)
{
    CToolConsole& console = *state.console;
    const SendArgs& args = state.args;
    CToolSocket socket;
    if (!socket.Open(console))
        return 1;
    // The port is shown as a signed 16-bit number, so 40000 appears as -25536. Connect below gets
    // the unchanged value.
    if (console.m_bDebug)
        console.LogMessage(MsgLevel::Normal, "host=%s, port=%i", args.host.c_str(),
                           static_cast<int>(static_cast<int16_t>(args.port)));
    if (!socket.Connect(console, args.host, args.port)) {
        // The hint follows a failed connect only. A failed Open or Send returns 1 without it.
        console.LogText(MsgLevel::Normal, kConnectHint);
        socket.Close();
        return 1;
    }
    int exitFlag = 0;
    size_t sent = 0;
    if (!socket.Send(console, args.message.data(), args.message.size(), &sent)) {
        exitFlag = 1;
    } else {
        console.LogMessage(MsgLevel::Normal, "Message sent, %i bytes", static_cast<int>(sent));
        // Level 2 adds the message text itself to the log, after the line with the byte count.
        if (console.m_nLogLevel >= 2)
            console.WriteLogFile(args.message);
    }
    // The pause comes before Close, so the connection stays open for another 800 ms, after a
    // failed send as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    socket.Close();
    return exitFlag;
}

} // namespace

// Reads pairs from left to right: "~~~" gives "~" and then ESC. The result is never longer than
// the word, so the reserved size is enough.
std::string ConvertTildes(const std::string& word)
{
    std::string out;
    out.reserve(word.size());
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '~') {
            out += word[i];
        } else if (i + 1 < word.size() && word[i + 1] == '~') {
            out += '~';
            ++i;
        } else {
            out += '\x1B';
        }
    }
    return out;
}

// Options may stand anywhere, even between message words, and are taken out of the message. Other
// words starting with a hyphen, such as "-5", stay in it.
SendArgs ParseSendArgs(const std::vector<std::string>& argv)
{
    SendArgs args;
    std::vector<std::string> positional;
    for (const std::string& arg : argv) {
        // Only the first two characters count, so "-?x" asks for help too. Returning here means a
        // faulty option further right is not looked at, while one further left has already failed.
        if (arg.size() > 1 && arg[0] == '-' && arg[1] == '?') {
            args.action = SendArgs::Action::Usage;
            return args;
        }
        if (arg == "-debug") {
            args.debug = true;
        } else if (arg == "-silent") {
            args.silent = true;
        } else if (arg.rfind("-loglevel", 0) == 0) {
            const size_t eq = arg.find('=');
            long value = 0;
            if (eq == std::string::npos)
                return Fail(args, "Missing '=' in -loglevel parameter. See -? for syntax");
            if (!ParseDecimal(std::string_view(arg).substr(eq + 1), &value))
                return Fail(args, "Invalid number in -loglevel parameter. See -? for syntax");
            args.logLevel = LogLevelFromValue(value);
        } else {
            positional.push_back(arg);
        }
    }
    // The program name is the first positional word, so the host is at index 1 and the message
    // starts at index 2.
    if (positional.size() < 2)
        return Fail(args, "Missing hostname. See -? for syntax");
    if (positional.size() < 3)
        return Fail(args, "Missing message. See -? for syntax");
    if (!SplitHostPort(positional[1], &args.host, &args.port))
        return Fail(args, "The port must be 1 to 65535. See -? for syntax");
    // Words are joined with one blank and converted one at a time, so a "~" ending one word does
    // not pair with a "~" starting the next.
    for (size_t i = 2; i < positional.size(); ++i) {
        if (i > 2)
            args.message += ' ';
        args.message += ConvertTildes(positional[i]);
    }
    // Checked after joining and conversion, so the limit applies to the bytes that are sent and
    // not to those typed.
    if (args.message.size() > kSendMaxMessage)
        return Fail(args, "Message longer than 2023 bytes. See -? for syntax");
    return args;
}

std::string SendUsage()
{
    char version[64];
    std::snprintf(version, sizeof version, "KvSend version %i\n", kSendVersion);
    std::string text = version;
    for (const char* line : {
             "purpose: Send a text message to ZYRMO's Message Collector",
             "usage:----------------------------------------------------------------",
             "KvSend [-?] [-debug] [-silent] [-loglevel=n]",
             "         host[:port] message",
             "",
             "        -? = This help text",
             "    -debug = Display trace/debug information",
             "   -silent = Only error messages will appear on the screen",
             " -loglevel : 0=none (default), 1=normal, 2=all. File = KvSend.log",
             "      host = PC with KvServer running",
             "             Note: KVN must have a Message Collector session defined",
             "     :port = Specify if different from 1090",
             "   message = Text to send. Can contain Ansi escape sequences.",
             "             - double quotes \" must be specied as \\\"",
             "             - to enter Esc from the command line use Ctrl[ or Alt27",
             "             - See the KVN REXX manual for a list of Ansi sequences",
             "         ~ = Will be replaced with Esc (hex 1B) in the message",
             "----------------------------------------------------------------------",
             "Examples:",
             "   KvSend localhost This is a test",
             "   KvSend myhost:12023 Look for \\\"SYS2 2031\\\"",
             "   KvSend host  ~[2J~[HThis text will be the first line a blank screen",
             "   KvSend host  \"~[7mReverse video text\"",
             "   KvSend host  \"~[0mReset all attributes\"",
             "   KvSend host -silent ~[33;44mYellow text on blue background",
             "",
             "KvSend is part of KVN, remote operations and console automation.",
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

void SendMain(int argc, char** argv)
{
    static SendState state;
    static CToolConsole console(kSendLogFile);
    state.console = &console;
    state.args = ParseSendArgs(std::vector<std::string>(argv, argv + argc));
    // The options are set before the first message, so an error text below is already shown under
    // them.
    console.m_bDebug = state.args.debug;
    console.m_bSilent = state.args.silent;
    console.m_nLogLevel = state.args.logLevel;
    if (state.args.action == SendArgs::Action::Usage) {
        // The usage text bypasses the console, so -silent does not hold it back.
        std::fputs(SendUsage().c_str(), stdout);
        EndProcess(0);
    }
    if (state.args.action == SendArgs::Action::Error) {
        console.LogText(MsgLevel::Error, state.args.error);
        EndProcess(1);
    }
    // The lambda captures nothing and reaches the state only because it is static.
    RunWorker([] { return SendThread(state); }, -1);
    EndProcess(1); // not reached: the worker ends the process
}

} // namespace kvn::tools
