#pragma once
// The logged-on user of a client connection, as the connection's handler
// sees it. The users component's CUser implements it; tests use a fake.
// Every call may come from the handler's reader or manager thread.
#include "server/acp_contracts.h"

#include <cstdint>
#include <functional>
#include <string>

class CUserThread;
class IHostSessionUser;

class IClientUser {
public:
    virtual ~IClientUser() = default;
    // Posts a thread message to the user's own thread; false when it was not
    // taken (the caller still owns what lParam or wParam points to). Every
    // message that carries an object has a contract there and goes packed
    // (server/acp_contracts.h); the untyped post carries values only and
    // refuses an id with a contract.
    virtual bool PostAcpMessageToUser(const AcpTypedMessage<CUserThread>& message) = 0;
    virtual bool PostAcpMessageToUser(uint32_t messageId, uintptr_t wParam, intptr_t lParam) = 0;
    // The user may look at sessions but not type into them.
    virtual bool IsReadOnly() const = 0;
    // The user may change the configuration, which includes connecting a
    // host session to another host or port than the configured ones.
    virtual bool HasConfigAuthority() const { return false; }
    // The user id given at logon (empty before).
    virtual std::string GetUserID() const = 0;
    // The number a modem connection dials back.
    virtual std::string GetDialbackNumber() const = 0;
    // The user's handle among the logged-on users (0 when it has none).
    virtual uint32_t GetUserHandle() const { return 0; }
    // The user's client state (the logon's progress, 5 logged on, 6 answered
    // with the dial-back code); atomic in the user.
    virtual int GetClientState() const { return 0; }
    virtual void SetClientState(int) {}
    // The stored hAcp of the logon's session-list and user-list requests.
    virtual uint32_t GetSessionListHandle() const { return 0; }
    virtual uint32_t GetUserListHandle() const { return 0; }
    // The user as the host manager's session-list request carries it
    // (lParam of ACP_HOSTMGR_SENDSESSIONLIST); none in tests' fakes.
    virtual IHostSessionUser* GetHostSessionUser() { return nullptr; }
};

// Another logged-on user, as a connection's handler asks the users
// component about it (the telnet front end's hang-up).
enum class ClientUserState { NotFound, Active, ShuttingDown };
using ClientUserFinder = std::function<ClientUserState(const std::string& userId, uint32_t hUser)>;
// The users component installs its finder while it runs (an empty one
// removes it).
void SetClientUserFinder(ClientUserFinder finder);
// NotFound while no finder is installed.
ClientUserState FindClientUser(const std::string& userId, uint32_t hUser);
