/*
 * Supplies the two callbacks through which modem messages leave the device code: one traces and
 * logs, the other enters the client's message handling.
 */
#include "clicom/client_telephony.h"

#include "acp/acp.h"
#include "client/client_messages.h"
#include "log/trace.h"

namespace {

void ServerMessage(uint32_t number, const char* parameter)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::ReportModemServerMessage");
    // A null parameter is replaced for the trace only, since %s needs a string.
    KVN_LOG(LOG_TRACE, "Modem message %u for a server not shown by the client. Parameter: %s", number,
            parameter ? parameter : "");
    LogServerMessageEx(number, ACP_HSESSION_NONE, parameter);
}

void ClientMessage(uint32_t number, const char* parameter)
{
    ReportClientDeviceMessage(number, parameter);
}

} // namespace

ModemMessageReporter ClientModemMessageReporter()
{
    // Both functions have the same signature, so swapping them would still compile.
    return {&ServerMessage, &ClientMessage};
}

void InstallClientTelephony()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "InstallClientTelephony");
    CDeviceModem::SetMessageReporter(ClientModemMessageReporter());
}
