#pragma once
// CRexxPeers: what a script keeps of its peer links. The interpreter thread
// builds requests and reads the list while it sends a reply; the script's
// message thread changes the list as binds, detaches and answers arrive.
// Everything is under m_lock. The script holds it by shared_ptr, and a peer
// function keeps its own reference while it waits, so a script that a slow
// stop let go is not reached after the wait.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CPeerHandler;
class CPeerHandlerInfo;

// One peer handler bound to the script.
struct PEERBINDINFO {
    CPeerHandler* pPeerHandler = nullptr; // identity only
    uint32_t nHandlerId = 0;              // what the handler's notices name it by
    std::string strLinkId;
    int32_t nState = 1; // 1 added, 2 bound, 3 detaching, 4 detached
    uint64_t pbMsgToken = 0;
    int32_t cbReplyIn = 0;
    int32_t nReserved = 0;
};

class CRexxPeers {
public:
    std::mutex m_lock;
    std::vector<PEERBINDINFO> m_list;
    bool m_bStarted = false; // the start description's values copied
    // From the start description: the current link, the token of the request
    // to answer and the reply length the other peer asked for.
    std::string m_strCurrentLinkId;
    uint64_t m_currentToken = 0;
    int32_t m_nCurrentReplyIn = 0;
    // The request the interpreter thread has with the application manager.
    CPeerHandlerInfo* m_pPending = nullptr;
    std::atomic<int32_t> m_lLastError{0};

    PEERBINDINFO* Find(CPeerHandler* handler); // under m_lock
};

// Posts a script's peer operation (ACP_APPMGR_PEEROPEN ... _PEERSENDRCVCANCEL)
// to the application manager, each id by its contract. False when it was not
// posted: the caller still owns the request.
bool PostPeerOperation(uint32_t id, CPeerHandlerInfo* request);
