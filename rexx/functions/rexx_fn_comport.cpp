// COM port, modem and journal functions: each reaches the script's own
// serial device (made on first use) and makes one call of the serial
// library through it; -99 while the library is not available. Ports are
// the process's, addressed by number: any script may close any open port.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_pool_info.h"
#include "rexx/rexx_runtime.h"

#include "basui/kvn_os.h"
#include "device/device_serial.h"
#include "log/trace.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Longest stop condition that KvnComJournalStart accepts, keyword included: a text of 49
// characters passes and one of 50 is refused, so MAXRECS= leaves 41 characters for its value.
constexpr size_t kAutoStopMax = 49;

// Narrows the argument to the 32 bits the port calls take. The index is not checked here, so the
// argument count must have been verified by Begin, or tested against argc, before this is called.
int32_t Number(PRXSTRING argv, ULONG i)
{
    return static_cast<int32_t>(rxstring_to_long(argv[i]));
}

// Borrows the argument's own storage, so the view must not outlive the call. Its length marks the
// end, not a zero byte; KvnModemCall therefore makes a string of it before handing it on as a C
// string. An argument not given reads as an empty view.
std::string_view Text(const RXSTRING& arg)
{
    return RexxArgGiven(arg) ? std::string_view(arg.strptr, arg.strlength) : std::string_view();
}

// The first character of an argument, 0 when it is empty.
char FirstChar(const RXSTRING& arg)
{
    return RexxArgGiven(arg) ? arg.strptr[0] : '\0';
}

// A prefix test, not an equality test: "io" and "IOX" both match "IO". A text shorter than the
// prefix fails at once, which also keeps the loop inside the text.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    // The casts to unsigned char matter because toupper is undefined for negative values, which
    // plain char can hold for characters above 127.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string Upper(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// The common first steps: 0 with the script and its device, else the code
// to return.
ULONG Begin(CTrace& trace, const RexxCall& call, RexxArgCount count, IRexxRunTime*& script, CDeviceSerial*& device)
{
    // The count check comes first because the handlers index argv without further tests once Begin
    // has succeeded.
    if (const ULONG rc = BeginRexxCall(trace, call, count); rc != REXX_VALID_CALL)
        return rc;
    script = ::GetRexxRunTime();
    if (!script)
        return REXX_INCORRECT_CALL;
    // Failing here lets each caller use the device pointer without a null test. This is a failure
    // of the call itself, unlike the library's own codes, which reach the script as ordinary
    // results.
    device = script->GetCommDevice();
    if (!device) {
        KVN_LOG(LOG_ERROR, "The script has no serial device");
        return REXX_INCORRECT_CALL;
    }
    return REXX_VALID_CALL;
}

// Puts the library's code, negative ones such as -99 included, into the result the script reads.
// The value returned to the interpreter is separate: it tells only whether the result got its
// storage, a null strptr being taken as out of memory.
ULONG Result(PRXSTRING result, int32_t code)
{
    set_return_int(result, code);
    return result->strptr ? REXX_VALID_CALL : REXX_RESOURCES_EXHAUSTED;
}

} // namespace

// Gives each handler the same parameter names, which the bodies rely on when they fill RexxCall.
// KVN_TRACE provides the trace object passed to Begin, so it has to stand first in a body.
#define KVN_COM_HANDLER(handler) \
    APIRET APIENTRY handler(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)

// A function of one port argument that returns the library's code.
#define KVN_COM_PORT_FUNCTION(handler, wrapper)                                                        \
    KVN_COM_HANDLER(handler)                                                                           \
    {                                                                                                  \
        KVN_TRACE(TRACE_MASK_REXX, "::" #handler);                                                     \
        const RexxCall call{name, argc, argv, queue, result};                                          \
        IRexxRunTime* script = nullptr;                                                                \
        CDeviceSerial* device = nullptr;                                                               \
        if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(1), script, device); rc != 0)      \
            return rc;                                                                                 \
        return Result(result, device->wrapper(Number(argv, 0)));                                       \
    }

// The handler and the wrapper share a name in each of these lines, but the first is a free
// function and the second a member of CDeviceSerial, so the generated call goes to the device and
// does not recurse.
KVN_COM_PORT_FUNCTION(KvnCommBreak, KvnCommBreak)
KVN_COM_PORT_FUNCTION(KvnCommGetBaud, KvnCommGetBaud)
KVN_COM_PORT_FUNCTION(KvnCommGetBits, KvnCommGetBits)
KVN_COM_PORT_FUNCTION(KvnCommInputBytes, KvnCommInputBytes)
KVN_COM_PORT_FUNCTION(KvnCommOutputBytes, KvnCommOutputBytes)
KVN_COM_PORT_FUNCTION(KvnCommStatus, KvnCommStatus)
KVN_COM_PORT_FUNCTION(KvnModemDisconnect, KvnModemDisconnect)
KVN_COM_PORT_FUNCTION(KvnModemStatus, KvnModemStatus)

KVN_COM_HANDLER(KvnCommOpen)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCommOpen");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(1), script, device); rc != REXX_VALID_CALL)
        return rc;
    // Port 0 asks the pool to choose; another number names the port itself. The pool may be
    // absent: a named port is then opened without being marked, while port 0 can find nothing.
    const int32_t port = Number(argv, 0);
    const std::shared_ptr<CRexxPoolInfo> pool = script->GetRexxPoolInfo();
    if (port != 0) {
        // The mark stays, even when the open fails, until KVN_COMCLOSE.
        if (pool)
            pool->AllocatePort(static_cast<uint32_t>(port));
        const int opened = device->KvnCommOpen(port);
        KVN_LOG(LOG_TRACE, "Kvn_ComOpen(%d) returned %d ", port, opened);
        return Result(result, opened);
    }
    const uint32_t pooled = pool ? pool->GetNextAvailablePort() : 0;
    // Zero means that there is no pool or that it had no port to offer. The script gets 0 and the
    // library is not called.
    if (pooled == 0) {
        KVN_LOG(LOG_TRACE, "GetNextAvailablePort returned %d", 0);
        return Result(result, 0);
    }
    // Success is recognised by the library returning the very port asked for. If the pool gave 5,
    // an answer of 5 keeps the mark, while -99 releases port 5 and is passed to the script. The
    // pool pointer needs no test below, since a non-zero port can only have come from it.
    const int opened = device->KvnCommOpen(static_cast<int>(pooled));
    // Anything but the port itself (a refusal, a missing library) gives
    // the port back to the pool.
    if (opened != static_cast<int>(pooled))
        pool->ReleasePort(pooled);
    KVN_LOG(LOG_TRACE, "Kvn_ComOpen(0) returned %d for port %d", opened, static_cast<int>(pooled));
    return Result(result, opened);
}

KVN_COM_HANDLER(KvnCommClose)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCommClose");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(1), script, device); rc != REXX_VALID_CALL)
        return rc;
    const int32_t port = Number(argv, 0);
    // The mark is given up whatever the close then returns. This is also how a script clears the
    // mark left by an open by number that failed.
    if (const std::shared_ptr<CRexxPoolInfo> pool = script->GetRexxPoolInfo())
        pool->ReleasePort(static_cast<uint32_t>(port));
    return Result(result, device->KvnCommClose(port));
}

KVN_COM_HANDLER(KvnCommCtrl)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCommCtrl");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(3), script, device); rc != REXX_VALID_CALL)
        return rc;
    return Result(result, device->KvnCommCtrl(Number(argv, 0), Number(argv, 1), Number(argv, 2)));
}

KVN_COM_HANDLER(KvnCommSetBaud)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCommSetBaud");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(2), script, device); rc != REXX_VALID_CALL)
        return rc;
    return Result(result, device->KvnCommSetBaud(Number(argv, 0), Number(argv, 1)));
}

KVN_COM_HANDLER(KvnCommSetLineC)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCommSetLineC");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(4), script, device); rc != REXX_VALID_CALL)
        return rc;
    // Only the first character of each of the last three arguments counts, and its case is kept:
    // "EVEN" is sent as E, "even" as e, and an empty argument as a zero character.
    return Result(result,
                  device->KvnCommSetLineC(Number(argv, 0), FirstChar(argv[1]), FirstChar(argv[2]), FirstChar(argv[3])));
}

KVN_COM_HANDLER(KvnCommGetParity)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCommGetParity");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(1), script, device); rc != REXX_VALID_CALL)
        return rc;
    // Indexed by the library's parity code, so the order is fixed: code 0 gives N and code 2 gives
    // E.
    static constexpr char kLetters[] = {'N', 'O', 'E', 'M', 'S'};
    const int code = device->KvnCommGetParity(Number(argv, 0));
    // The range test guards the table against error codes. A negative answer such as -99 becomes a
    // question mark, so the script sees that the call failed but not why.
    const char letter = code >= 0 && code <= 4 ? kLetters[code] : '?';
    return SetReturnText(result, std::string_view(&letter, 1));
}

KVN_COM_HANDLER(KvnCommGetStopBits)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCommGetStopBits");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(1), script, device); rc != REXX_VALID_CALL)
        return rc;
    // Indexed by the library's code, which is not the number of stop bits: code 1 stands for 1.5
    // and code 2 for 2. A code outside the table is answered with "0", which is none of the valid
    // texts.
    static constexpr const char* kTexts[] = {"1", "1.5", "2"};
    const int code = device->KvnCommGetStopBits(Number(argv, 0));
    return SetReturnText(result, code >= 0 && code <= 2 ? kTexts[code] : "0");
}

KVN_COM_HANDLER(KvnCommGetStr)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCommGetStr");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(2), script, device); rc != REXX_VALID_CALL)
        return rc;
    // A maximum outside what a result can hold is brought within it.
    const long maximum = std::clamp<long>(rxstring_to_long(argv[1]), 0, static_cast<long>(REXX_RESULT_MAX));
    // The extra byte is not announced to the library. It keeps the buffer from being empty when
    // the maximum is 0, as it is after a request for -5, and the whole buffer starts out zeroed.
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(maximum) + 1);
    const int got = device->KvnCommGetStr(Number(argv, 0), buffer.get(), static_cast<int>(maximum));
    // No data and an error code look the same to the script: both give an empty string.
    if (got <= 0)
        return SetReturnText(result, std::string_view());
    // The length is passed explicitly, so zero bytes in the received data are kept. The smaller
    // value is used so that the view stays inside the buffer: a count of 12 against a maximum of
    // 10 yields 10 characters.
    return SetReturnText(result, std::string_view(buffer.get(), static_cast<size_t>(std::min<long>(got, maximum))));
}

KVN_COM_HANDLER(KvnCommPutStr)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCommPutStr");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(3), script, device); rc != REXX_VALID_CALL)
        return rc;
    const int32_t port = Number(argv, 0);
    const std::string_view data = Text(argv[1]);
    // The data goes out by length, so it may contain zero bytes. The answer is kept apart from the
    // running count because it may be an error code that is needed at the end.
    const int first = device->KvnCommPutStr(port, data.data(), static_cast<int>(data.size()));
    int written = std::max(first, 0);
    // A non-zero third argument adds a carriage return in a second write of its own, whose count
    // joins the total only when it is positive.
    if (Number(argv, 2) != 0) {
        const int cr = device->KvnCommPutStr(port, "\r", 1);
        if (cr > 0)
            written += cr;
    }
    // Three bytes of data and the carriage return give 4. If both writes answer -99, the count is
    // still 0 and the first code, -99, is returned instead.
    return Result(result, written > 0 ? written : first);
}

KVN_COM_HANDLER(KvnModemCall)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnModemCall");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(3), script, device); rc != REXX_VALID_CALL)
        return rc;
    // The copy supplies the terminating zero that the argument's own storage need not have, and it
    // must live until the call below returns.
    const std::string number(Text(argv[1]));
    return Result(result, device->KvnModemCall(Number(argv, 0), number.c_str(), Number(argv, 2)));
}

KVN_COM_HANDLER(KvnModemAnswer)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnModemAnswer");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(2), script, device); rc != REXX_VALID_CALL)
        return rc;
    return Result(result, device->KvnModemAnswer(Number(argv, 0), Number(argv, 1)));
}

KVN_COM_HANDLER(KvnComJournalStart)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnComJournalStart");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(1, 5), script, device); rc != REXX_VALID_CALL)
        return rc;
    // Results 1 to 5 give the position of the first argument refused: port, type, mode, first
    // stop, second stop. The library is called only when all have passed.
    const int32_t port = Number(argv, 0);
    if (port == 0)
        return Result(result, 1);
    // Reads an omitted argument as empty, so argv is not indexed past argc and both forms fall
    // back to the defaults below.
    auto arg = [&](ULONG i) { return i < argc ? Text(argv[i]) : std::string_view(); };

    // The library gets one of two fixed words, not the script's spelling: "hex" and "HEXA" both
    // become HEX.
    std::string type = "IO";
    if (const std::string_view t = arg(1); !t.empty() && !StartsWithNoCase(t, "IO")) {
        if (!StartsWithNoCase(t, "HEX"))
            return Result(result, 2);
        type = "HEX";
    }
    // Same scheme as the type: a text beginning with A, or none, keeps A, one beginning with N
    // selects N, and anything else is refused with 3.
    char mode = 'A';
    if (const std::string_view m = arg(2); !m.empty() && !StartsWithNoCase(m, "A")) {
        if (!StartsWithNoCase(m, "N"))
            return Result(result, 3);
        mode = 'N';
    }
    std::string stop1 = "NONE";
    if (const std::string_view a = arg(3); !a.empty()) {
        // TIME= is accepted here only when this is the last argument. With five arguments it
        // belongs in the fifth place, so a fourth one of "TIME=10" is then refused with 4, even if
        // the fifth is empty.
        const bool known = StartsWithNoCase(a, "MAXRECS=") || StartsWithNoCase(a, "MAXBYTES=") ||
                           (argc == 4 && StartsWithNoCase(a, "TIME="));
        if (!known || a.size() > kAutoStopMax)
            return Result(result, 4);
        // Only the keyword and the length have been checked; what follows the equals sign is
        // passed on as it stands, apart from upper case.
        stop1 = Upper(a);
    }
    std::string stop2 = "NONE";
    if (const std::string_view a = arg(4); !a.empty()) {
        if (!StartsWithNoCase(a, "TIME=") || a.size() > kAutoStopMax)
            return Result(result, 5);
        stop2 = Upper(a);
    }
    // The name depends on the port alone, so port 3 uses COMPORT3.JRN whichever script starts the
    // journal.
    const std::string file = CKvnOs::GetBaseDirectory() + "/JOURNALS/COMPORT" + std::to_string(port) + ".JRN";
    return Result(result,
                  device->KvnCommJournalStart(port, type.c_str(), mode, file.c_str(), stop1.c_str(), stop2.c_str()));
}

KVN_COM_HANDLER(KvnComJournalStop)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnComJournalStop");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxRunTime* script = nullptr;
    CDeviceSerial* device = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Exact(1), script, device); rc != REXX_VALID_CALL)
        return rc;
    const int32_t port = Number(argv, 0);
    // Refuses zero and negative ports with 1, the same code KvnComJournalStart uses for its port
    // argument.
    if (port <= 0)
        return Result(result, 1);
    return Result(result, device->KvnCommJournalStop(port));
}
