// The telephony line callback of the modem devices: every event of the
// lines reaches the device it concerns here, on the CModemInitThread.
#include "device/device_modem.h"

#include "log/trace.h"

#include <cstdio>
#include <cstring>

namespace {

// The texts of the telephony layer's messages, by message number.
struct ReplyText {
    uint32_t number;
    const char* text;
};

// Brings a result code down to the message number kept in kReplyTexts. The sums wrap in 32 bits:
// 0x80000005 becomes 0xE005, 0x90000005 becomes 0xF005, and 0xFFFF0005 becomes 5.
constexpr uint32_t MessageNumber(uint32_t result)
{
    // This test must stay first: such values also have the 0x10000000 bit set and would otherwise
    // take the next branch.
    if (result >= 0xFFFF0001u)
        return result & 0xFFFFu;
    if (result & 0x10000000u)
        return result + 0x7000F000u;
    return result - 0x7FFF2000u;
}

// The keys go through the same conversion as the value looked up, so both sides of the comparison
// in LineReplyErrorText are message numbers and never raw result codes.
constexpr ReplyText kReplyTexts[] = {
    {MessageNumber(LINEERR_BADDEVICEID), "The line device ID is invalid."},
    {MessageNumber(LINEERR_INCOMPATIBLEAPIVERSION), "The requested API version is not supported."},
    {MessageNumber(LINEERR_INUSE), "The line device is in use and cannot be opened now."},
    {MessageNumber(LINEERR_INVALAPPHANDLE), "The application handle is invalid."},
    {MessageNumber(LINEERR_INVALCALLHANDLE), "The call handle is invalid."},
    {MessageNumber(LINEERR_INVALCALLSTATE), "The operation is not valid in the call's present state."},
    {MessageNumber(LINEERR_INVALDEVICECLASS), "The device class is not supported."},
    {MessageNumber(LINEERR_INVALLINEHANDLE), "The line handle is invalid."},
    {MessageNumber(LINEERR_INVALPARAM), "A parameter is invalid."},
    {MessageNumber(LINEERR_INVALPOINTER), "A pointer is invalid."},
    {MessageNumber(LINEERR_INVALPRIVSELECT), "The privilege or select value is invalid."},
    {MessageNumber(LINEERR_NODRIVER), "The telephony service provider is missing."},
    {MessageNumber(LINEERR_OPERATIONFAILED), "The operation failed for an unspecified reason."},
    {MessageNumber(LINEERR_OPERATIONUNAVAIL), "The operation is not available."},
    {MessageNumber(LINEERR_RESOURCEUNAVAIL), "The resources to complete the request are not available."},
    {MessageNumber(LINEERR_STRUCTURETOOSMALL), "The buffer is too small for the fixed part of the answer."},
};

// The system's "message not found" error, in the text of a failed look-up.
constexpr int kMessageNotFound = 317;

// Gives nullptr for a state that is not listed; HandleLineCallState tests for that before it logs
// the name.
const char* CallStateName(uint32_t state)
{
    switch (state) {
    case LINECALLSTATE_IDLE: return "LINECALLSTATE_IDLE";
    case LINECALLSTATE_OFFERING: return "LINECALLSTATE_OFFERING";
    case LINECALLSTATE_ACCEPTED: return "LINECALLSTATE_ACCEPTED";
    case LINECALLSTATE_DIALTONE: return "LINECALLSTATE_DIALTONE";
    case LINECALLSTATE_DIALING: return "LINECALLSTATE_DIALING";
    case LINECALLSTATE_RINGBACK: return "LINECALLSTATE_RINGBACK";
    case LINECALLSTATE_BUSY: return "LINECALLSTATE_BUSY";
    case LINECALLSTATE_SPECIALINFO: return "LINECALLSTATE_SPECIALINFO";
    case LINECALLSTATE_CONNECTED: return "LINECALLSTATE_CONNECTED";
    case LINECALLSTATE_PROCEEDING: return "LINECALLSTATE_PROCEEDING";
    case LINECALLSTATE_DISCONNECTED: return "LINECALLSTATE_DISCONNECTED";
    default: return nullptr;
    }
}

} // namespace

// Searches the table from the top and falls back to a fixed text. The result itself is not part of
// that text, so OnLineReply logs the number beside it.
std::string LineReplyErrorText(uint32_t result)
{
    const uint32_t number = MessageNumber(result);
    for (const ReplyText& entry : kReplyTexts)
        if (entry.number == number)
            return entry.text;
    // An unlisted result gives "FormatMessage error=317" here, which fits the 64 bytes with room
    // to spare.
    char text[64];
    std::snprintf(text, sizeof text, "FormatMessage error=%i", kMessageNotFound);
    return text;
}

// Turns an errno value into text. The link checks also pass m_nLastError, which can hold one of
// the device's own codes, so a number unknown to the system must still give something readable.
std::string SystemErrorText(int error)
{
    char buffer[256];
    // This form of strerror_r returns the text's address, which need not be the buffer, so only
    // the returned pointer may be read.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    // The 13 characters compared are exactly "Unknown error". A number such as 9999 then becomes
    // "Could not format Message ID: 0x270f". The buffer may be overwritten here because text is
    // not used again.
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0) {
        std::snprintf(buffer, sizeof buffer, "Could not format Message ID: 0x%x", static_cast<unsigned>(error));
        return buffer;
    }
    return std::string(text).substr(0, 255);
}

// Sorts the events by message. The meaning of hDevice depends on it: a call handle for
// LINE_CALLSTATE, a line handle for LINE_CLOSE, and unused for LINE_REPLY, whose request number
// and result come in the first two parameters.
void CDeviceModem::lineCallbackFunc(uint32_t hDevice, uint32_t dwMessage, uintptr_t dwInstance, uintptr_t dwParam1,
                                    uintptr_t dwParam2, uintptr_t dwParam3)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::lineCallbackFunc");
    switch (dwMessage) {
    case LINE_CALLSTATE:
        OnLineCallState(hDevice, dwMessage, dwInstance, dwParam1, dwParam2, dwParam3);
        break;
    case LINE_CLOSE:
        OnLineClose(hDevice);
        break;
    case LINE_REPLY:
        OnLineReply(dwParam1, dwParam2);
        break;
    case LINE_CREATE:
        KVN_LOG(LOG_TRACE, "CDeviceModem::LINE_CREATE received");
        break;
    default:
        KVN_LOG(LOG_ERROR, "CDeviceModem::Unable to process callback value: %d|0x%x", static_cast<int>(dwMessage),
                static_cast<unsigned>(dwMessage));
        break;
    }
}

// Finds the device for a call event. Later states are looked up by call handle, but an offered
// call is not yet stored in any device, so its line handle has to be asked for first.
void CDeviceModem::OnLineCallState(uint32_t hDevice, uint32_t dwMessage, uintptr_t dwInstance, uintptr_t dwParam1,
                                   uintptr_t dwParam2, uintptr_t dwParam3)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::lineCallbackFunc");
    const auto callState = static_cast<uint32_t>(dwParam1);
    if (callState == LINECALLSTATE_OFFERING) {
        KVN_LOG(LOG_TRACE, "CDeviceModem::LINECALLSTATE_OFFERING received");
        // An offered call is found through its line.
        HLINE hLine = 0;
        if (Fn().ModemLineGetCallInfo) {
            LINECALLINFO* info = Fn().ModemLineGetCallInfo(hDevice);
            if (info)
                hLine = info->hLine;
            Fn().ModemFreeBuffer(info);
        }
        // The call information was fetched before this lock is taken. From here the lock covers
        // both the look-up and the handling, so m_hCall is written under the lock that Close and
        // TakeCallDescriptor read it with.
        std::lock_guard guard(s_listLock);
        if (CDeviceModem* device = hLine ? FindLineDeviceLocked(hLine) : nullptr)
            device->HandleLineCallState(hDevice, dwMessage, dwInstance, callState, dwParam2, dwParam3);
        return;
    }
    KVN_LOG(LOG_TRACE, "CDeviceModem::LINECALLSTATE received");
    std::lock_guard guard(s_listLock);
    // An event for a call that no device holds is dropped without a message.
    if (CDeviceModem* device = FindCallDeviceLocked(hDevice))
        device->HandleLineCallState(hDevice, dwMessage, dwInstance, callState, dwParam2, dwParam3);
}

// Runs with s_listLock held by OnLineCallState. It stores the new state first and raises an event
// afterwards, because Connect and AcceptCall read the state as soon as they wake.
void CDeviceModem::HandleLineCallState(HCALL hCall, uint32_t, uintptr_t, uint32_t callState, uintptr_t dwParam2,
                                       uintptr_t)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::HandleLineCallState");
    // OFFERING is left out because OnLineCallState has already logged it; an unlisted state has no
    // name and is logged in the default branch.
    if (const char* name = CallStateName(callState); name && callState != LINECALLSTATE_OFFERING)
        KVN_LOG(LOG_TRACE, "CDeviceModem::%s received", name);
    switch (callState) {
    case LINECALLSTATE_OFFERING:
        // Only a device that Open has set to listening takes the call. A second offer during a
        // call is ignored and cannot overwrite m_hCall.
        if (m_nCallState.load() != MODEM_STATE_LISTENING)
            return;
        // The handle is stored before the answer, since the states that follow, CONNECTED among
        // them, find the device through it.
        m_hCall = hCall;
        m_nCallState = MODEM_STATE_OFFERING;
        if (Fn().ModemLineAnswer) {
            const int32_t rc = Fn().ModemLineAnswer(hCall);
            if (rc < 0)
                KVN_LOG(LOG_ERROR, "ModemLineAnswer failed, rc: %#x", static_cast<unsigned>(rc));
        }
        return;
    case LINECALLSTATE_ACCEPTED:
        m_nCallState = MODEM_STATE_ACCEPTED;
        return;
    case LINECALLSTATE_DIALTONE:
        m_nCallState = MODEM_STATE_DIALTONE;
        return;
    case LINECALLSTATE_DIALING:
        m_nCallState = MODEM_STATE_DIALING;
        return;
    case LINECALLSTATE_PROCEEDING:
        m_nCallState = MODEM_STATE_PROCEEDING;
        return;
    case LINECALLSTATE_RINGBACK:
        m_nCallState = MODEM_STATE_RINGBACK;
        return;
    case LINECALLSTATE_BUSY:
        m_nCallState = MODEM_STATE_BUSY;
        // Progress means that the dialling has an outcome, not that it succeeded. Connect wakes,
        // sees a state that is not CONNECTED, and hangs up.
        m_evProgress.set();
        return;
    case LINECALLSTATE_SPECIALINFO:
        m_nCallState = MODEM_STATE_SPECIALINFO;
        m_evProgress.set();
        return;
    case LINECALLSTATE_CONNECTED:
        m_nCallState = MODEM_STATE_CONNECTED;
        m_evProgress.set();
        return;
    case LINECALLSTATE_IDLE: {
        // IDLE must not hide an earlier DISCONNECTED, which Write checks for. If the state changes
        // between the load and the exchange, the exchange fails and reloads it: CONNECTED becomes
        // IDLE, while DISCONNECTED ends the loop unchanged.
        int state = m_nCallState.load();
        while (state != MODEM_STATE_DISCONNECTED && !m_nCallState.compare_exchange_weak(state, MODEM_STATE_IDLE)) {
        }
        return;
    }
    case LINECALLSTATE_DISCONNECTED:
        // The mode and the state are stored before the signal, so a thread woken by it finds both
        // in place.
        m_nDisconnectMode = static_cast<int>(dwParam2);
        m_nCallState = MODEM_STATE_DISCONNECTED;
        SignalDisconnect();
        return;
    default:
        m_nCallState = MODEM_STATE_UNKNOWN;
        KVN_LOG(LOG_ERROR, "CDeviceModem::LINECALLSTATE_UNKNOWN received, state=%d", static_cast<int>(callState));
        return;
    }
}

// Handles a line that the system has closed: finds its device by line handle, marks it, cancels
// its blocking calls and reports the loss as a server or client message.
void CDeviceModem::OnLineClose(uint32_t hDevice)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::lineCallbackFunc");
    KVN_LOG(LOG_ERROR, "CDeviceModem::LINE_CLOSE received");
    KVN_LOG(LOG_ERROR, "LINE_CLOSE processing device handle: 0x%x", static_cast<unsigned>(hDevice));
    // These copies outlive the lock. The report below uses them and not the device, which may
    // change once the lock is released.
    std::string modemName;
    bool answerMode = false;
    {
        std::lock_guard guard(s_listLock);
        if (s_deviceList.empty()) {
            KVN_LOG(LOG_ERROR, "LINE_CLOSE no active devices in list");
            return;
        }
        CDeviceModem* found = nullptr;
        for (size_t i = 0; i < s_deviceList.size() && !found; ++i) {
            CDeviceModem* device = s_deviceList[i];
            KVN_LOG(LOG_ERROR, "LINE_CLOSE: active device index: %d", static_cast<int>(i));
            KVN_LOG(LOG_ERROR, "LINE_CLOSE: Ptr:0x%p Dev:0x%x", static_cast<void*>(device),
                    static_cast<unsigned>(device->m_hLine));
            if (device->m_hLine == hDevice)
                found = device;
        }
        if (!found) {
            KVN_LOG(LOG_ERROR, "LINE_CLOSE Exit: %s", "device not found");
            return;
        }
        KVN_LOG(LOG_ERROR, "LINE_CLOSE: Device found, Cancel Blocking posted");
        // SetConfig changes the name under this same lock, so the copy cannot catch it half
        // written.
        modemName = found->m_strModemName;
        answerMode = found->m_nMode == DEVICE_MODE_SERVER;
        KVN_LOG(LOG_ERROR, "LINE_CLOSE: Device: %s dead until power off/on and recycle of %s", modemName.c_str(),
                answerMode ? "Server" : "Client");
        // The mark is set before the cancel, so that a thread woken by the cancel can already see
        // why. It stays until the next Open clears it.
        found->m_bLineClosed = true;
        found->SignalCancel();
    }
    // Raised outside the list lock: the reporter may take locks of its own.
    if (answerMode)
        ReportServerMessage(19202, modemName);
    else
        ReportClientMessage(19604, modemName);
    KVN_LOG(LOG_ERROR, "LINE_CLOSE Exit: %s", "Cancel Blocking posted");
}

// Matches the answer to an asynchronous request with the device that made it. Connect and Close
// store the request number under s_listLock while they make the request, so an early reply waits
// here until it is stored.
void CDeviceModem::OnLineReply(uintptr_t dwParam1, uintptr_t dwParam2)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::lineCallbackFunc");
    const auto requestId = static_cast<int32_t>(dwParam1);
    const auto result = static_cast<uint32_t>(dwParam2);
    KVN_LOG(LOG_TRACE, "CDeviceModem::LINE_REPLY received, dwParam2=%d", static_cast<int>(result));
    if (result != 0) {
        const std::string text = LineReplyErrorText(result);
        KVN_LOG(LOG_ERROR, "CDeviceModem::LINE_REPLY error: %d=%s", static_cast<int>(result), text.c_str());
        std::lock_guard guard(s_listLock);
        if (CDeviceModem* device = FindRequestDeviceLocked(requestId)) {
            KVN_LOG(LOG_ERROR, "CDeviceModem::LINE_REPLY (error) device status=%i", device->GetCallState());
            // A failed request brings no further call state, so the disconnect ends the wait in
            // Connect at once and not after its full time limit.
            device->SignalDisconnect();
        }
        return;
    }
    std::lock_guard guard(s_listLock);
    if (CDeviceModem* device = FindRequestDeviceLocked(requestId)) {
        KVN_LOG(LOG_TRACE, "CDeviceModem::LINE_REPLY (ok) device status=%i", device->GetCallState());
        // A good reply to a dial request only says that dialling has begun, so it is ignored while
        // MAKECALL_PENDING stands. The event exists only while Close waits for its drop, and is
        // created and removed under this lock.
        if (device->GetCallState() != MODEM_STATE_MAKECALL_PENDING && device->m_pevReply)
            device->m_pevReply->set();
    }
}
