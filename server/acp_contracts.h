#pragma once
// The contracts of the server's thread messages (basui/acp_typed.h): for
// each receiving thread class and message id, the types its two parameters
// carry. Every message that carries a pointer between threads has one at
// every thread that handles it; so have all messages of the session's
// to-host thread. A message with a contract is posted only packed
// (AcpPack), and the untyped posts to that receiver refuse its id.
//
// One line a contract: receiver, id, wParam's type, lParam's type; the
// comment says what the words are and who frees what they point to.
#include "acp/acp_ids.h"
#include "basui/acp_typed.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

class CAcceptedLogon;
class CAcpBuf;
class CDeviceIpc;
class CPeerHandlerInfo;
class CEmulSelectRequest;
class CTelnetInfo;
class IHostSessionUser;
class IRexxConsoleScript;
class CUser;
class IClientUser;
class IEmulClient;
struct CMsgTarget;

class CAppMgrThread;
class CHostMgrThread;
class CRexx;
class CRexxMgrThread;
class CRexxScriptInfo;
class CToClientThread;
class CToHostThread;
class CUserMgrThread;
class CUserThread;

// The thread classes with contracts. A route that knows its receiver (a
// destination bit, a user, a session) refuses the untyped post of an id
// that has a contract there.
enum class AcpReceiver : uint8_t { None, ToHost, User, UserMgr, ToClient, RexxMgr, HostMgr, AppMgr };
template <class Receiver>
inline constexpr AcpReceiver kAcpReceiverOf = AcpReceiver::None;
template <>
inline constexpr AcpReceiver kAcpReceiverOf<CToHostThread> = AcpReceiver::ToHost;
template <>
inline constexpr AcpReceiver kAcpReceiverOf<CUserThread> = AcpReceiver::User;
template <>
inline constexpr AcpReceiver kAcpReceiverOf<CUserMgrThread> = AcpReceiver::UserMgr;
template <>
inline constexpr AcpReceiver kAcpReceiverOf<CToClientThread> = AcpReceiver::ToClient;
template <>
inline constexpr AcpReceiver kAcpReceiverOf<CRexxMgrThread> = AcpReceiver::RexxMgr;
template <>
inline constexpr AcpReceiver kAcpReceiverOf<CHostMgrThread> = AcpReceiver::HostMgr;
template <>
inline constexpr AcpReceiver kAcpReceiverOf<CAppMgrThread> = AcpReceiver::AppMgr;

// The component threads that a destination bit names.
template <>
struct AcpComponentOf<CUserMgrThread> {
    static constexpr uint32_t kDestination = KVDEST_USERMGR;
};
template <>
struct AcpComponentOf<CRexxMgrThread> {
    static constexpr uint32_t kDestination = KVDEST_REXXMGR;
};
template <>
struct AcpComponentOf<CHostMgrThread> {
    static constexpr uint32_t kDestination = KVDEST_HOSTMGR;
};
template <>
struct AcpComponentOf<CAppMgrThread> {
    static constexpr uint32_t kDestination = KVDEST_APPMGR;
};

constexpr AcpReceiver AcpReceiverOfDestination(uint32_t destination)
{
    switch (destination) {
    case KVDEST_USERMGR:
        return AcpReceiver::UserMgr;
    case KVDEST_REXXMGR:
        return AcpReceiver::RexxMgr;
    case KVDEST_HOSTMGR:
        return AcpReceiver::HostMgr;
    case KVDEST_APPMGR:
        return AcpReceiver::AppMgr;
    default:
        return AcpReceiver::None;
    }
}

#define KVN_ACP_CONTRACTS(X)                                                                                  \
    /* A session's to-host thread (all of its messages). */                                                   \
    X(CToHostThread, ACP_TOHOST_INITSYSTEM, uint32_t, uint32_t)            /* 0, 0 */                         \
    X(CToHostThread, ACP_TOHOST_SHUTSYSTEM, uint32_t, uint32_t)            /* 0, 0 */                         \
    X(CToHostThread, ACP_TOHOST_DESTROY, uint32_t, uint32_t)               /* 0, 0 */                         \
    X(CToHostThread, ACP_TOHOST_INITNOTIFY, uint32_t, uint32_t)            /* part, success */                \
    X(CToHostThread, ACP_TOHOST_SHUTNOTIFY, uint32_t, uint32_t)            /* part, success */                \
    X(CToHostThread, ACP_INPUT_KEYSTROKE, uint32_t, uint32_t)              /* hAcp, key code */               \
    X(CToHostThread, ACP_INPUT_SCANCODE, uint32_t, uint32_t)               /* hAcp, scan code */              \
    X(CToHostThread, ACP_INPUT_MOUSECLICK, uint32_t, uint32_t)             /* hAcp, click */                  \
    X(CToHostThread, ACP_INPUT_STRING, uint32_t, int*)                     /* count, key codes (new[]):    */ \
                                                                           /* the session frees them       */ \
    X(CToHostThread, ACP_MESSAGE_DUMPBUFFER, uint32_t, uint32_t)           /* hAcp, 0 */                      \
    X(CToHostThread, ACP_TOHOST_QUEUEPURGENOTIFY, uint32_t, IEmulClient*)  /* 0, the client whose queue   */ \
                                                                           /* was purged                   */ \
    X(CToHostThread, ACP_TOHOST_STARTCONNECTTIMER, uint32_t, uint32_t)     /* milliseconds, 0 */              \
    X(CToHostThread, ACP_TOHOST_STARTECHOTIMER, uint32_t, uint32_t)        /* milliseconds, 0 */              \
    X(CToHostThread, ACP_MESSAGE_TELNETOPERATION, CAcpBuf*, uint32_t)      /* the client's message (one    */ \
                                                                           /* reference: the session       */ \
                                                                           /* releases it), the handle of  */ \
                                                                           /* its user (0: none)           */ \
    X(CToHostThread, ACP_TOHOST_COMMONTELNETOPERATION, CTelnetInfo*, uint32_t) /* a listed request, flag */ \
    X(CToHostThread, ACP_TOHOST_TELNETCONNECTDONE, uint32_t, uint32_t)     /* the connect's number, 0 */      \
                                                                                                              \
    /* A user's thread: every message that carries an object. A message      */                               \
    /* (CAcpBuf) carries one reference, which the user releases.             */                               \
    X(CUserThread, ACP_USER_INITSYSTEM, CUser*, uint32_t)               /* the thread's user, 0 */            \
    X(CUserThread, ACP_USER_BINDUSERNOTIFY, IEmulClient*, uint32_t)     /* the connection, success */         \
    X(CUserThread, ACP_USER_DETACHCOMMHANDLER, IEmulClient*, IClientUser*) /* the connection, its user */     \
    X(CUserThread, ACP_USER_DETACHUSERNOTIFY, IEmulClient*, IClientUser*)  /* the connection, its user */     \
    X(CUserThread, ACP_USER_SENDUSERLIST, CAcpBuf*, uint32_t)           /* the user list, 0 */                \
    X(CUserThread, ACP_REQUEST_CONNECTCLIENT, CAcpBuf*, uint32_t)       /* a client's request, 0 */           \
    X(CUserThread, ACP_REQUEST_LOGINCLIENT, CAcpBuf*, uint32_t)                                               \
    X(CUserThread, ACP_REQUEST_LOGINWITHNEWPSW, CAcpBuf*, uint32_t)                                           \
    X(CUserThread, ACP_REQUEST_STARTSCRIPT, CAcpBuf*, uint32_t)                                               \
    X(CUserThread, ACP_REQUEST_FILETRANSFER, CAcpBuf*, uint32_t)                                              \
    X(CUserThread, ACP_REQUEST_USEROPERATION, CAcpBuf*, uint32_t)                                             \
    X(CUserThread, ACP_RESPONSE_KVNPROMPT, CAcpBuf*, uint32_t)                                                \
    X(CUserThread, ACP_RESPONSE_FILETRANSFER, CAcpBuf*, uint32_t)                                             \
    X(CUserThread, ACP_RESPONSE_USEROPERATION, CAcpBuf*, uint32_t)                                            \
    X(CUserThread, ACP_REQUEST_KVNPROMPT, CAcpBuf*, uint32_t)           /* a script's prompt, 0 */            \
    X(CUserThread, ACP_MESSAGE_KVNMSG, CAcpBuf*, uint32_t)              /* what the users manager fans    */  \
    X(CUserThread, ACP_MESSAGE_SESSTATUSUPDATE, CAcpBuf*, uint32_t)     /* out, 0                         */  \
    X(CUserThread, ACP_MESSAGE_SCRSTATUSUPDATE, CAcpBuf*, uint32_t)                                           \
    X(CUserThread, ACP_MESSAGE_SVRSTATUSUPDATE, CAcpBuf*, uint32_t)                                           \
    X(CUserThread, ACP_MESSAGE_USRSTATUSUPDATE, CAcpBuf*, uint32_t)                                           \
                                                                                                              \
    /* The users manager: every message that carries an object.              */                               \
    X(CUserMgrThread, ACP_USERMGR_INITNOTIFY, CUser*, uint32_t)         /* the user, success */               \
    X(CUserMgrThread, ACP_USERMGR_SHUTNOTIFY, CUser*, uint32_t)         /* the user, success */               \
    X(CUserMgrThread, ACP_USERMGR_CONNECTNOTIFY, IEmulClient*, uint32_t) /* the new connection, 1 */          \
    X(CUserMgrThread, ACP_USERMGR_LOGONACCEPTED, IEmulClient*, CAcceptedLogon*) /* a connection handed    */  \
                                                                        /* over, its logon (owned) */       \
    X(CUserMgrThread, ACP_USERMGR_SENDUSERLIST, uint32_t, IClientUser*) /* hAcp of the request, the user */   \
    X(CUserMgrThread, ACP_USERMGR_NOTIFYUSERS, IClientUser*, int)       /* the user, its client state */      \
    X(CUserMgrThread, ACP_USERMGR_FREEUSER, CUser*, uint32_t)           /* an ended user to free, 0 */        \
    X(CUserMgrThread, ACP_USERMGR_SENDMESSAGE, CAcpBuf*, CUser*)        /* the request, the asking user */    \
    X(CUserMgrThread, ACP_USERMGR_LOGOFFUSER, CAcpBuf*, CUser*)         /* the request, the asking user */    \
    X(CUserMgrThread, ACP_MESSAGE_LOGNOTIFY, CMsgTarget*, uint32_t)     /* whom (owned), message number */    \
    X(CUserMgrThread, ACP_MESSAGE_LOGNOTIFYEX, CAcpBuf*, CMsgTarget*)   /* the message, whom (owned) */       \
    X(CUserMgrThread, ACP_MESSAGE_KVNMSG, CAcpBuf*, uint32_t)           /* a script's message, 0 */           \
    X(CUserMgrThread, ACP_REQUEST_KVNPROMPT, CAcpBuf*, uint32_t)        /* a script's prompt, 0 */            \
    X(CUserMgrThread, ACP_MESSAGE_SESSTATUSUPDATE, CAcpBuf*, const void*) /* the status, the host           */ \
                                                                        /* session (looked up again)       */ \
    X(CUserMgrThread, ACP_MESSAGE_SCRSTATUSUPDATE, CAcpBuf*, uint32_t)  /* the status, 0 */                   \
    X(CUserMgrThread, ACP_MESSAGE_SVRSTATUSUPDATE, CAcpBuf*, uint32_t)  /* the status, the asking user's    */ \
                                                                        /* handle or 0 (every subscriber)  */ \
                                                                                                              \
    /* A telnet connection's to-client thread: the front end's texts.       */                                \
    X(CToClientThread, ACP_TOTELNETCLI_SENDSTRING, std::string*, uint32_t)       /* the text (new; the     */ \
    X(CToClientThread, ACP_TOTELNETCLI_SENDMESSAGEPOPUP, std::string*, uint32_t) /* thread deletes it),    */ \
                                                                                 /* its length             */ \
                                                                                                              \
    /* The REXX manager: what names a script or starts one.                  */                               \
    X(CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT, CRexxScriptInfo*, uint32_t) /* the start (new; the manager  */ \
                                                                           /* owns it), 0                  */ \
    X(CRexxMgrThread, ACP_REXXMGR_INITNOTIFY, CRexx*, uint32_t)       /* the script, success */               \
    X(CRexxMgrThread, ACP_REXXMGR_SHUTNOTIFY, CRexx*, uint32_t)       /* the script, success */               \
    X(CRexxMgrThread, ACP_REXXMGR_STOPSCRIPTNOTIFY, CRexx*, uint32_t) /* the script, 0 */                     \
    X(CRexxMgrThread, ACP_REXXMGR_UPDATESCRSTATUS, uint32_t, uint32_t) /* hAcp, the asking user's handle */ \
                                                                                                              \
    /* The host manager: what a user or a script asks of the sessions.       */                               \
    X(CHostMgrThread, ACP_HOSTMGR_SELECTSESSION, CEmulSelectRequest*, uint32_t) /* the request (new; the    */ \
                                                                                /* manager owns it), 0      */ \
    X(CHostMgrThread, ACP_MESSAGE_DESELECTSESSION, uint32_t, IEmulClient*) /* hAcp, the connection */         \
    X(CHostMgrThread, ACP_HOSTMGR_SENDSESSIONLIST, uint32_t, IHostSessionUser*) /* hAcp, the asking user */   \
    X(CHostMgrThread, ACP_HOSTMGR_TELNETOPERATION, const void*, CTelnetInfo*) /* the session's key, a       */ \
                                                                              /* request its session lists */ \
    X(CHostMgrThread, ACP_HOSTMGR_BINDREXX, IRexxConsoleScript*, uint32_t) /* the script, 1 */                 \
    X(CHostMgrThread, ACP_HOSTMGR_DETACHREXX, const void*, const void*)    /* the script, its console's key */ \
                                                                                                              \
    /* The application manager: a script's peer operations and reports,     */                               \
    /* and the connections its listeners hand over. The handler's words are */                               \
    /* keys it looks up again.                                               */                               \
    X(CAppMgrThread, ACP_APPMGR_PEEROPEN, CPeerHandlerInfo*, uint32_t)         /* a script's request (the  */ \
    X(CAppMgrThread, ACP_APPMGR_PEERCLOSE, CPeerHandlerInfo*, uint32_t)        /* script owns it and waits */ \
    X(CAppMgrThread, ACP_APPMGR_PEERSEND, CPeerHandlerInfo*, uint32_t)         /* for the answer), 0       */ \
    X(CAppMgrThread, ACP_APPMGR_PEERRCV, CPeerHandlerInfo*, uint32_t)                                          \
    X(CAppMgrThread, ACP_APPMGR_PEERSENDRCV, CPeerHandlerInfo*, uint32_t)                                      \
    X(CAppMgrThread, ACP_APPMGR_PEERQUERY, CPeerHandlerInfo*, uint32_t)                                        \
    X(CAppMgrThread, ACP_APPMGR_PEERRCVCANCEL, CPeerHandlerInfo*, uint32_t)                                    \
    X(CAppMgrThread, ACP_APPMGR_PEERSENDRCVCANCEL, CPeerHandlerInfo*, uint32_t)                                \
    X(CAppMgrThread, ACP_APPMGR_PEEROPENINCOMING, CPeerHandlerInfo*, uint32_t) /* an accepted link (new,   */ \
                                                                               /* with its device; the     */ \
                                                                               /* manager owns it), 1      */ \
    X(CAppMgrThread, ACP_APPMGR_STARTA2HANDLER, CDeviceIpc*, uint32_t)  /* an accepted pipe (new; the      */ \
    X(CAppMgrThread, ACP_APPMGR_STARTAEHANDLER, CDeviceIpc*, uint32_t)  /* manager owns it), 1             */ \
    X(CAppMgrThread, ACP_REQUESTOR_STARTSCRIPTNOTIFY, CRexxScriptInfo*, uint32_t) /* a copy of the         */ \
    X(CAppMgrThread, ACP_APPMGR_SCRIPTFAILED, CRexxScriptInfo*, uint32_t)         /* script's start (new;  */ \
    X(CAppMgrThread, ACP_APPMGR_SCRIPTCOMPLETED, CRexxScriptInfo*, uint32_t)      /* the manager frees it),*/ \
                                                                                  /* started or 0          */ \
    X(CAppMgrThread, ACP_PEERHNDLR_DETACHREXX, const void*, CRexx*)            /* the handler's key, the   */ \
    X(CAppMgrThread, ACP_PEERHNDLR_DETACHPEERHNDLRNOTIFY, const void*, CRexx*) /* script it lets go        */

#define KVN_ACP_CONTRACT_SPECIALISATION(Receiver, id, W, L) \
    template <>                                             \
    struct AcpContract<Receiver, id> {                      \
        using WParam = W;                                   \
        using LParam = L;                                   \
    };
KVN_ACP_CONTRACTS(KVN_ACP_CONTRACT_SPECIALISATION)
#undef KVN_ACP_CONTRACT_SPECIALISATION

namespace acp_contracts {
struct Entry {
    AcpReceiver receiver;
    uint32_t id;
};
#define KVN_ACP_CONTRACT_ENTRY(Receiver, id, W, L) Entry{kAcpReceiverOf<Receiver>, static_cast<uint32_t>(id)},
inline constexpr Entry kEntries[] = {KVN_ACP_CONTRACTS(KVN_ACP_CONTRACT_ENTRY)};
#undef KVN_ACP_CONTRACT_ENTRY
} // namespace acp_contracts

// Whether the receiver has a contract for the id: an untyped post of it
// there is a fault of the poster and is refused.
constexpr bool IsContractedAcpId(AcpReceiver receiver, uint32_t id)
{
    return std::any_of(std::begin(acp_contracts::kEntries), std::end(acp_contracts::kEntries),
                       [&](const acp_contracts::Entry& e) { return e.receiver == receiver && e.id == id; });
}
