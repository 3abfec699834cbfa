/*
 * Numbers, logs and copies the records and posts answers to the script that asked. Each
 * construction, copies included, draws a new number from one atomic counter, and the destructor
 * logs that number again, so a record's life can be followed in the log.
 */
#include "peer/peer_handler_info.h"

#include "log/trace.h"
#include "platform/message_queue.h"

#include <atomic>

namespace {
std::atomic<int32_t> s_nInstances{0};
} // namespace

CPeerHandlerInfo::CPeerHandlerInfo() : m_nInstance(++s_nInstances)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandlerInfo::CPeerHandlerInfo");
    KVN_LOG(LOG_STATE, "Constructed CPeerHandlerInfo %d", m_nInstance);
}

// Delegating first gives the copy its own number and default values before Copy fills in the rest.
CPeerHandlerInfo::CPeerHandlerInfo(const CPeerHandlerInfo& other) : CPeerHandlerInfo()
{
    Copy(other);
}

CPeerHandlerInfo::~CPeerHandlerInfo()
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandlerInfo::~CPeerHandlerInfo");
    KVN_LOG(LOG_STATE, "Destructed CPeerHandlerInfo %d", m_nInstance);
}

// Assigns field by field, so a new member has to be added here by hand. m_nNotifyId also stays as
// the target has it. The raw pointers are copied without ownership; the queue's shared_ptr is
// shared.
void CPeerHandlerInfo::Copy(const CPeerHandlerInfo& other)
{
    m_strLinkId = other.m_strLinkId;
    m_strHostName = other.m_strHostName;
    m_strOwner = other.m_strOwner;
    m_dwPort = other.m_dwPort;
    m_pPeerHandler = other.m_pPeerHandler;
    m_nPeerHandlerId = other.m_nPeerHandlerId;
    m_pDevice = other.m_pDevice;
    m_pRexx = other.m_pRexx;
    m_nKind = other.m_nKind;
    m_strDataType = other.m_strDataType;
    m_strSendData = other.m_strSendData;
    m_strReplyData = other.m_strReplyData;
    m_MsgToken = other.m_MsgToken;
    m_nSendLength = other.m_nSendLength;
    m_nReplyLength = other.m_nReplyLength;
    m_nTimeOut = other.m_nTimeOut;
    m_bNonZoPeer = other.m_bNonZoPeer;
    m_pRexxThread = other.m_pRexxThread;
    m_nResult = other.m_nResult;
    m_strQueryKeyword = other.m_strQueryKeyword;
    m_strQueryParam = other.m_strQueryParam;
}

void CPeerHandlerInfo::SetPeerHandler(CPeerHandler* handler, uint32_t id)
{
    m_pPeerHandler = handler;
    m_nPeerHandlerId = id;
}

uint32_t CPeerHandlerInfo::BinderKind() const
{
    // The kind is 0 until a handler is set, whatever the stored id says.
    return m_pPeerHandler ? m_nPeerHandlerId : 0;
}

bool CPeerHandlerInfo::NotifyScript(uint32_t id, intptr_t value)
{
    if (!m_pRexxThread)
        return false;
    // The message carries this record's address, not a copy, so the record must outlive the
    // handling of the message.
    return m_pRexxThread->post(id, reinterpret_cast<uintptr_t>(this), value);
}
