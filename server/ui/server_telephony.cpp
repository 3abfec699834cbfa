/*
 * Connects the modem devices to the server's message log and starts and ends the telephony layer,
 * whose state belongs to CDeviceModem as a class and not to one modem object.
 */
#include "server/ui/server_telephony.h"

#include "device/device_modem.h"
#include "log/trace.h"
#include "server/server_messages.h"

namespace {

void ServerMessage(uint32_t number, const char* parameter)
{
    LogServerMessageEx(number, KV_HACP_NOSESSION, parameter);
}

void ClientMessage(uint32_t number, const char* parameter)
{
    LogClientMessageEx("", number, KV_HACP_NOSESSION, parameter, 0);
}

} // namespace

void InstallServerTelephony()
{
    CDeviceModem::SetMessageReporter({&ServerMessage, &ClientMessage});
}

bool StartServerTelephony()
{
    KVN_TRACE(TRACE_MASK_SERVER, "StartServerTelephony");
    // A temporary modem is enough, since the layer it initialises outlives it.
    CDeviceModem modem;
    return modem.Init();
}

void StopServerTelephony()
{
    KVN_TRACE(TRACE_MASK_SERVER, "StopServerTelephony");
    if (CDeviceModem::IsInitialized())
        CDeviceModem::Shutdown();
}
