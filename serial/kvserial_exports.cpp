// The module's exports: plain C entries forwarding to the library's core. No
// exception leaves an entry.
#include "serial/kvserial.h"

// Gives programs that look the functions up by name a set of unmangled, visible symbols, each
// making a single call into kvn::serial with its arguments unchanged. The core's result goes back
// as it is; if the call throws, the caller gets the failure value written in that entry instead.
// No state is kept and nothing is logged here, so an exception shows only as that number. A new
// entry needs both macros and a failure value that fits its own result range, since 0, 1 and -1 do
// not mean the same thing in all of them.
#define KVSERIAL_EXPORT extern "C" __attribute__((visibility("default")))
// Supplies the whole function body, with a return on both paths. An exception crossing into a
// plain C caller could not be handled there, hence the catch of everything.
#define KVSERIAL_GUARD(fail, ...) \
    try {                         \
        return __VA_ARGS__;       \
    } catch (...) {               \
        return (fail);            \
    }

namespace s = kvn::serial;

KVSERIAL_EXPORT int CommVersion() { KVSERIAL_GUARD(0, s::CommVersion()) }
KVSERIAL_EXPORT int CommInit(const char* baseDirectory) { KVSERIAL_GUARD(-1, s::CommInit(baseDirectory)) }
KVSERIAL_EXPORT int SerialSetLog(CLogFile* log) { KVSERIAL_GUARD(-1, s::SerialSetLog(log)) }
KVSERIAL_EXPORT int SerialSetProfile(const CKvnProfile* profile) { KVSERIAL_GUARD(-1, s::SerialSetProfile(profile)) }
KVSERIAL_EXPORT int CommOpen(int port, int type) { KVSERIAL_GUARD(0, s::CommOpen(port, type)) }
KVSERIAL_EXPORT int CommClose(int port) { KVSERIAL_GUARD(0, s::CommClose(port)) }
// The -2 equals KVSERIAL_READ_ERROR, so an exception looks like a failed read and not like a
// cancelled one (-4).
KVSERIAL_EXPORT int CommGetStr(int port, char* buffer, int length) { KVSERIAL_GUARD(-2, s::CommGetStr(port, buffer, length)) }
KVSERIAL_EXPORT int CommGetRexxStr(int port, char* buffer, int maximum)
{
    KVSERIAL_GUARD(-2, s::CommGetRexxStr(port, buffer, maximum))
}
KVSERIAL_EXPORT int CommPutStr(int port, const char* data, int length) { KVSERIAL_GUARD(0, s::CommPutStr(port, data, length)) }
KVSERIAL_EXPORT int CommGetInputBytes(int port) { KVSERIAL_GUARD(0, s::CommGetInputBytes(port)) }
KVSERIAL_EXPORT int CommGetOutputBytes(int port) { KVSERIAL_GUARD(0, s::CommGetOutputBytes(port)) }
KVSERIAL_EXPORT int CommSetBaud(int port, int rate) { KVSERIAL_GUARD(0, s::CommSetBaud(port, rate)) }
KVSERIAL_EXPORT int CommGetBaud(int port) { KVSERIAL_GUARD(0, s::CommGetBaud(port)) }
KVSERIAL_EXPORT int CommGetBits(int port) { KVSERIAL_GUARD(-1, s::CommGetBits(port)) }
KVSERIAL_EXPORT int CommGetStopBits(int port) { KVSERIAL_GUARD(-1, s::CommGetStopBits(port)) }
KVSERIAL_EXPORT int CommGetParity(int port) { KVSERIAL_GUARD(-1, s::CommGetParity(port)) }
KVSERIAL_EXPORT int CommSetLineC(int port, char byteSize, char stopBits, char parity)
{
    KVSERIAL_GUARD(1, s::CommSetLineC(port, byteSize, stopBits, parity))
}
KVSERIAL_EXPORT int CommControl(int port, int dtr, int rts) { KVSERIAL_GUARD(1, s::CommControl(port, dtr, rts)) }
KVSERIAL_EXPORT int CommStatus(int port) { KVSERIAL_GUARD(0, s::CommStatus(port)) }
KVSERIAL_EXPORT int CommDCDStatus(int port) { KVSERIAL_GUARD(0, s::CommDCDStatus(port)) }
KVSERIAL_EXPORT int CommGetStatus(int port) { KVSERIAL_GUARD(0, s::CommGetStatus(port)) }
KVSERIAL_EXPORT int CommConnected(int port) { KVSERIAL_GUARD(0, s::CommConnected(port)) }
KVSERIAL_EXPORT int CommBreak(int port) { KVSERIAL_GUARD(1, s::CommBreak(port)) }
KVSERIAL_EXPORT int CancelBlocking(int port) { KVSERIAL_GUARD(-1, s::CancelBlocking(port)) }
// The 0 is also what a cancelled wait gives, so callers see an exception as a wait that ended
// without a connection.
KVSERIAL_EXPORT int WaitForConnection(int port) { KVSERIAL_GUARD(0, s::WaitForConnection(port)) }
KVSERIAL_EXPORT int ModemCall(int port, const char* number, int timeoutMs)
{
    KVSERIAL_GUARD(-1, s::ModemCall(port, number, timeoutMs))
}
KVSERIAL_EXPORT int ModemAnswer(int port, int timeoutMs) { KVSERIAL_GUARD(-1, s::ModemAnswer(port, timeoutMs)) }
// Falls back to 10, the code for a port that is not open, because callers expect a modem state
// here.
KVSERIAL_EXPORT int ModemStatus(int port) { KVSERIAL_GUARD(10, s::ModemStatus(port)) }
KVSERIAL_EXPORT int ModemDisconnect(int port) { KVSERIAL_GUARD(-1, s::ModemDisconnect(port)) }
KVSERIAL_EXPORT int CommJournalStart(int port, const char* kind, char mode, const char* file, const char* stop1,
                                     const char* stop2)
{
    // The 7 is the core's own code for a journal file that did not open.
    KVSERIAL_GUARD(7, s::CommJournalStart(port, kind, mode, file, stop1, stop2))
}
KVSERIAL_EXPORT int CommJournalStop(int port) { KVSERIAL_GUARD(1, s::CommJournalStop(port)) }
KVSERIAL_EXPORT int StartJournal(int port) { KVSERIAL_GUARD(-1, s::StartJournal(port)) }
KVSERIAL_EXPORT int StopJournal(int port) { KVSERIAL_GUARD(-1, s::StopJournal(port)) }
KVSERIAL_EXPORT int KvSerialTestSetLines(int port, int lines) { KVSERIAL_GUARD(-1, s::KvSerialTestSetLines(port, lines)) }
