#pragma once
// CPeerHandlerInfo: the request record of one peer operation. A script's
// peer functions build one and post it to the application manager; the peer
// listeners build one per accepted connection (owner "APPMGR", kind 1). The
// manager frees a listener's request after PeerOpen; a script frees its own
// after the notification that answers it. A handler works on its own copy.
//
// It is the IRexxBinder a peer handler's bind notice carries: its kind is
// the id of the handler that serves it.
#include "host/rexx_console_script.h"

#include <cstdint>
#include <memory>
#include <string>

class CDeviceTcpip;
class CPeerHandler;
class CRexx;
namespace kvn {
class MessageQueue;
}

// Result codes a script reads from a request.
enum : int32_t {
    PEER_RESULT_OK = 0,
    PEER_RESULT_MISSING = 1,
    PEER_RESULT_HANDLER_FAILED = 2,
    PEER_RESULT_LINKID_IN_USE = 3,
    PEER_RESULT_LINKID_UNKNOWN = 4,
    PEER_RESULT_LINK_GONE = 5,
    PEER_RESULT_INVALID_ID = 7,
    PEER_RESULT_OTHERS_BOUND = 10,
};

// Request kinds.
enum : int32_t {
    PEER_INFO_LISTENER = 1,
    PEER_INFO_SCRIPT = 2,
};

inline constexpr const char* kPeerOwnerAppMgr = "APPMGR";

class CPeerHandlerInfo : public IRexxBinder {
public:
    CPeerHandlerInfo();
    ~CPeerHandlerInfo() override;
    // Copies every field but the instance number, the cancel mark and the
    // request state.
    CPeerHandlerInfo(const CPeerHandlerInfo& other);
    CPeerHandlerInfo& operator=(const CPeerHandlerInfo&) = delete;
    void Copy(const CPeerHandlerInfo& other);

    uint32_t BinderKind() const override;
    // The handler that serves the request and its id (the request's kind as
    // a binder).
    void SetPeerHandler(CPeerHandler* handler, uint32_t id);

    bool IsListenerRequest() const { return m_strOwner == kPeerOwnerAppMgr; }
    // Posts a notification to the requesting script's thread; false when it
    // has none or it has ended.
    bool NotifyScript(uint32_t id, intptr_t value);

    int32_t m_nInstance = 0;
    std::string m_strLinkId;
    std::string m_strHostName;
    std::string m_strOwner;
    uint32_t m_dwPort = 0;
    CPeerHandler* m_pPeerHandler = nullptr; // set with its id by SetPeerHandler
    uint32_t m_nPeerHandlerId = 0;
    // The accepted connection of a listener's request until a handler takes
    // it; not owned by a copy.
    CDeviceTcpip* m_pDevice = nullptr;
    CRexx* m_pRexx = nullptr; // identity of the requesting script only
    int32_t m_nKind = PEER_INFO_LISTENER;
    std::string m_strDataType;
    std::string m_strSendData;
    std::string m_strReplyData;
    uint64_t m_MsgToken = 0;
    int32_t m_nSendLength = 0;
    int32_t m_nReplyLength = 0;
    int32_t m_nTimeOut = 0;
    bool m_bCancelled = false;
    bool m_bNonZoPeer = false;
    // The requesting script's message queue, receiver of every notification.
    std::shared_ptr<kvn::MessageQueue> m_pRexxThread;
    int32_t m_nResult = 0;
    int32_t m_nRequestState = 0;
    std::string m_strQueryKeyword;
    std::string m_strQueryParam;
    // The notification that answers the operation the manager is carrying
    // out for a script (0 while none): the end of a link answers with it.
    uint32_t m_nNotifyId = 0;
};
