// Posts and handlers of messages with a contract, one case per build
// (KVN_TYPED_CASE): case 0 holds right ones and must compile; every other
// case holds one wrong post or handler and must not
// (cmake/typed_post_check.cmake runs the compiler on each).
#include "basui/kvn_thread.h"
#include "server/acp_contracts.h"

class CAcpBuf {};
class IEmulClient {};

class CToHostThread : public CKvnThread {
public:
    void OnInputString(uint32_t, int*) {}
    void OnTelnetOperation(CAcpBuf*, uint32_t) {}
    void OnWrongSignature(uintptr_t, intptr_t) {}
};

class CUserThread : public CKvnThread {};
class CAppMgrThread : public CKvnThread {};
class CPeerHandlerInfo {};
class CRexxScriptInfo {};

[[maybe_unused]] void Posts(CAcpBuf* message, int* keys, IEmulClient* handler, CPeerHandlerInfo* peerRequest,
                            CRexxScriptInfo* script)
{
#if KVN_TYPED_CASE == 0
    (void)AcpPack<CToHostThread, ACP_INPUT_STRING>(3u, keys);
    (void)AcpPack<CToHostThread, ACP_MESSAGE_TELNETOPERATION>(message, 7u);
    (void)AcpPack<CToHostThread, ACP_TOHOST_QUEUEPURGENOTIFY>(0u, handler);
    (void)AcpPack<CToHostThread, ACP_TOHOST_QUEUEPURGENOTIFY>(0u, nullptr);
    (void)AcpPack<CUserThread, ACP_USER_BINDUSERNOTIFY>(handler, 1u);
    (void)AcpPack<CAppMgrThread, ACP_APPMGR_PEERSEND>(peerRequest, 0u);
    (void)AcpPack<CAppMgrThread, ACP_APPMGR_SCRIPTCOMPLETED>(script, 0u);
#elif KVN_TYPED_CASE == 1
    // A client's message where the session takes an array of key codes.
    (void)AcpPack<CToHostThread, ACP_INPUT_STRING>(3u, message);
#elif KVN_TYPED_CASE == 2
    // The handle where the message belongs, and the message in the value.
    (void)AcpPack<CToHostThread, ACP_MESSAGE_TELNETOPERATION>(7u, message);
#elif KVN_TYPED_CASE == 3
    // A number where a pointer belongs.
    (void)AcpPack<CUserThread, ACP_REQUEST_LOGINCLIENT>(uintptr_t{0x1234}, 0u);
#elif KVN_TYPED_CASE == 4
    // A pointer where a flag belongs.
    (void)AcpPack<CUserThread, ACP_USER_BINDUSERNOTIFY>(handler, message);
#elif KVN_TYPED_CASE == 5
    // An id without a contract there.
    (void)AcpPack<CToHostThread, ACP_OUTPUT_DELTA>(0u, 0u);
#elif KVN_TYPED_CASE == 6
    // 0 for a pointer: a pointer argument says so (nullptr).
    (void)AcpPack<CToHostThread, ACP_TOHOST_QUEUEPURGENOTIFY>(0u, 0);
#elif KVN_TYPED_CASE == 10
    // A script's report where the manager takes a peer request.
    (void)AcpPack<CAppMgrThread, ACP_APPMGR_PEERSEND>(script, 0u);
#endif
    (void)message;
    (void)keys;
    (void)handler;
    (void)peerRequest;
    (void)script;
}

[[maybe_unused]] const AcpMessageEntry kEntries[] = {
#if KVN_TYPED_CASE == 0
    KVN_ON_TYPED_MESSAGE(ACP_INPUT_STRING, CToHostThread, OnInputString),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_TELNETOPERATION, CToHostThread, OnTelnetOperation),
#elif KVN_TYPED_CASE == 7
    // A handler whose parameters are not the contract's.
    KVN_ON_TYPED_MESSAGE(ACP_INPUT_STRING, CToHostThread, OnWrongSignature),
#elif KVN_TYPED_CASE == 8
    // An untyped handler for a message with a contract.
    KVN_ON_MESSAGE(ACP_INPUT_STRING, CToHostThread, OnWrongSignature),
#elif KVN_TYPED_CASE == 9
    // A handler with the other message's parameters.
    KVN_ON_TYPED_MESSAGE(ACP_INPUT_STRING, CToHostThread, OnTelnetOperation),
#else
    AcpMessageEntry{0, nullptr},
#endif
};
