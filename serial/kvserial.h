#pragma once
// The serial line library kvserial (libkvserial.so): COM ports 1 to 32 over
// the system's serial lines, opened, read and written, their line settings
// and control lines, waits for a connection or for data that another thread
// can cancel. Programs bind it by file name; the first call is CommVersion,
// then CommInit, SerialSetLog and SerialSetProfile.
//
// A port number maps to a device path through the profile's
// SERIAL_PORT_DEVICE entries (else /dev/ttyS<n-1>); the profile's
// DIRECT_CONNECT_CONTROL masks choose the control lines a port watches.
//
// Port records are reference counted: CommClose and CancelBlocking from
// another thread end a blocked CommGetStr or WaitForConnection (-4, 0), and
// the line is closed once the last caller has left it.
//
// The functions below are the library's core (namespace kvn::serial); the
// module exports them under the same names as plain C entries, with the
// signatures of the Pfn types.
#include <cstdint>

class CLogFile;
class CKvnProfile;

// Connection types of CommOpen.
enum : int {
    DIRECT_CONNECT = 1,
    MODEM_LINE = 2,
};

inline constexpr int KVSERIAL_VERSION = 3;
inline constexpr int KVSERIAL_MAXPORTS = 32;

// CommGetStr results below 0.
enum : int {
    KVSERIAL_BAD_REQUEST = -1,
    KVSERIAL_READ_ERROR = -2,
    KVSERIAL_LINE_CHANGED = -3,
    KVSERIAL_CANCELLED = -4,
};

using PfnCommVersion = int (*)();
using PfnCommInit = int (*)(const char* baseDirectory);
using PfnSerialSetLog = int (*)(CLogFile* log);
using PfnSerialSetProfile = int (*)(const CKvnProfile* profile);
using PfnCommOpen = int (*)(int port, int type);
using PfnCommPort = int (*)(int port);
using PfnCommGetStr = int (*)(int port, char* buffer, int length);
using PfnCommPutStr = int (*)(int port, const char* data, int length);
using PfnCommSetBaud = int (*)(int port, int rate);
using PfnCommSetLineC = int (*)(int port, char byteSize, char stopBits, char parity);
using PfnCommControl = int (*)(int port, int dtr, int rts);
using PfnModemCall = int (*)(int port, const char* number, int timeoutMs);
using PfnModemAnswer = int (*)(int port, int timeoutMs);
using PfnCommJournalStart = int (*)(int port, const char* kind, char mode, const char* file, const char* stop1,
                                    const char* stop2);
// Test entry (never bound by the devices): the control lines of a line that
// has none (a pseudo-terminal), by port number; they start raised and keep
// their state across CommClose and CommOpen.
using PfnKvSerialTestSetLines = int (*)(int port, int lines);

namespace kvn::serial {

int CommVersion();
int CommInit(const char* baseDirectory);
int SerialSetLog(CLogFile* log);
int SerialSetProfile(const CKvnProfile* profile);
int CommOpen(int port, int type);
int CommClose(int port);
int CommGetStr(int port, char* buffer, int length);
int CommGetRexxStr(int port, char* buffer, int maximum);
int CommPutStr(int port, const char* data, int length);
int CommGetInputBytes(int port);
int CommGetOutputBytes(int port);
int CommSetBaud(int port, int rate);
int CommGetBaud(int port);
int CommGetBits(int port);
int CommGetStopBits(int port);
int CommGetParity(int port);
int CommSetLineC(int port, char byteSize, char stopBits, char parity);
int CommControl(int port, int dtr, int rts);
int CommStatus(int port);
int CommDCDStatus(int port);
int CommGetStatus(int port);
int CommConnected(int port);
int CommBreak(int port);
int CancelBlocking(int port);
int WaitForConnection(int port);

// Hayes modem entries (results: 1 time-out, 6 connected, 7 modem not
// responding, 8 disconnected, 9 busy dialling or answering, 10 port not
// open, 13 no carrier, 14 no dial tone, 15 busy, 16 no answer or voice) and
// the port journals ("HEX" dump or "IO" tagged bytes, written as a text
// stream: every 0x0A becomes 0x0D 0x0A; files mode 0600, <base>/JOURNALS
// created 0700). A modem wait ends on the port's cancel or close.
int ModemCall(int port, const char* number, int timeoutMs);
int ModemAnswer(int port, int timeoutMs);
int ModemStatus(int port);
int ModemDisconnect(int port);
int CommJournalStart(int port, const char* kind, char mode, const char* file, const char* stop1, const char* stop2);
int CommJournalStop(int port);
int StartJournal(int port);
int StopJournal(int port);

int KvSerialTestSetLines(int port, int lines);

} // namespace kvn::serial
