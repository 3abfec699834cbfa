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

    // The exchanges (the script's interpreter thread). Each returns 0 on
    // success or the handler's result code. Null stands for an absent
    // argument where the exchange allows one.
    virtual int32_t SendEMail(const char* server, const char* from, const char* to, const char* cc, const char* bcc,
                              const char* subject, const char* data) = 0;
};
