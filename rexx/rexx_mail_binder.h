#pragma once
// IRexxMailHandler: what a script reaches of the mail handler that the
// notification component binds to it (ACP_REXX_BINDREXXNOTIFY carries it as
// its IRexxBinder*). The script's interpreter thread runs the exchanges,
// always inside the script's bracket (CRexx::RunMailHandler), so the handler
// is never taken away while one runs; the script's message thread calls
// CancelBlocking to end a running exchange early.
#include "host/rexx_console_script.h"

#include <cstdint>

class IRexxMailHandler : public IRexxBinder {
public:
    uint32_t BinderKind() const override { return KV_MAIL_HANDLER; }

    // Any thread: ends the running exchange (it returns 1 soon after) and
    // refuses every later one.
    virtual bool CancelBlocking() = 0;
    // Any thread: exchanges run again after a cancel that was meant for one
    // exchange only (a halt's), also when that cancel found none running.
    virtual void AllowExchanges() = 0;

    // The exchanges (the script's interpreter thread). Each returns 0 on
    // success or the handler's result code. Null stands for an absent
    // argument where the exchange allows one.
    virtual int32_t SendEMail(const char* server, const char* from, const char* to, const char* cc, const char* bcc,
                              const char* subject, const char* data) = 0;
    // One page: PAGE, MESS, SEND over SNPP.
    virtual int32_t SendRPage(const char* server, const char* pagerId, const char* message) = 0;
    // The time service's text, as it came, into buffer (at most size - 1
    // bytes and a zero); the buffer is left alone when the text is none.
    virtual int32_t GetGmt(const char* server, char* buffer, int size) = 0;
    // The text as it stands, in one send, to a Message Collector port.
    virtual int32_t SendMessage(const char* server, const char* text) = 0;
};
