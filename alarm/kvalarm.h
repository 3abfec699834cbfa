#pragma once
// The alarm command sender: a small library of plain C functions that sends
// one text command (or, for alarm_cmdScan, a channel and a message) to an
// alarm or paging gateway over TCP and returns its reply. Each command opens
// its own connection, reads the gateway's greeting, sends, reads the reply
// and closes. Programs load the module by the name "KvAlarm.dll"
// (libkvalarm.so) and call alarm_version first.
//
// Trace flags, the first argument of every entry: bit 0x2 appends each trace
// line to "KvAlarm.Log" in the working folder. Bit 0x1 (a message box for
// every trace line on the original system) is accepted and ignored: a server
// has no one to answer a box, and waiting for it would block the caller.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KVALARM_VERSION = 107,
    KVALARM_DEFAULT_PORT = 5008,
    KVALARM_TEXT_MAX = 20479,     // longest text sent, in characters
    KVALARM_REPLY_MAX = 20479,    // longest reply; a reply buffer holds one more byte
    KVALARM_GREETING_MAX = 259,   // longest greeting read
    KVALARM_SCAN_MAX = 2048,      // characters of an alarm_cmdScan text that are scanned

    KVALARM_TRACE_BOX = 0x1,
    KVALARM_TRACE_FILE = 0x2,

    KVALARM_ERR_NOT_INIT = -10,   // alarm_init not called (or the socket layer failed)
    KVALARM_ERR_SOCKET = -12,     // the socket could not be created
    KVALARM_ERR_HOST = -13,       // the host was not found
    KVALARM_ERR_CONNECT = -14,    // the connection failed
    KVALARM_ERR_SEND = -15,       // nothing could be sent (or the text is empty or too long)
    KVALARM_ERR_RECEIVE = -16,    // a read failed or timed out (or the connect timed out)
};

// 107.
int32_t alarm_version(void);
// 0 (the socket layer needs no start here).
int32_t alarm_init(int32_t flags);
// 0; later commands still work.
int32_t alarm_exit(int32_t flags);
// Sends text to host:port (port 0 or negative: 5008); 0 or an error.
int32_t alarm_cmd(int32_t flags, const char* host, int32_t port, const char* text);
// As alarm_cmd; reply (KVALARM_REPLY_MAX + 1 bytes, the caller's) receives
// the reply, or the error as a decimal number.
int32_t alarm_cmdEx(int32_t flags, const char* host, int32_t port, const char* text, char* reply);
// On one connection: "setchannel <channel>" for "-Channel <channel>" and
// "send <message>" for "-Send <message>" in text; 0 or an error.
int32_t alarm_cmdScan(int32_t flags, const char* host, int32_t port, const char* text);

typedef int32_t (*PfnAlarmVersion)(void);
typedef int32_t (*PfnAlarmInit)(int32_t);
typedef int32_t (*PfnAlarmExit)(int32_t);
typedef int32_t (*PfnAlarmCmd)(int32_t, const char*, int32_t, const char*);
typedef int32_t (*PfnAlarmCmdEx)(int32_t, const char*, int32_t, const char*, char*);
typedef int32_t (*PfnAlarmCmdScan)(int32_t, const char*, int32_t, const char*);

#ifdef __cplusplus
}

namespace kvn::alarm {
// How long a connect or a read may take (30 s); tests shorten it.
void SetTimeoutMs(int milliseconds);
// Clears the started flag (tests of the not-initialised errors).
void ResetForTest();
} // namespace kvn::alarm
#endif
