#pragma once
// CAcceptedLogon: what a logon accepted before its connection has a user
// carries to the users component, which makes the connection's CUser from
// it. The users component's logon service fills it; the hand-over of the
// connection carries it (owned, a forward declaration is enough there).
#include "config/user_cfg.h"
#include "platform/secret_wipe.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

class CAcceptedLogon {
public:
    CAcceptedLogon() = default;
    // The product's new password is wiped, and a reservation nobody took
    // is released, when the object goes.
    ~CAcceptedLogon()
    {
        WipeNewPassword();
        if (reserved && releaseReservation)
            releaseReservation();
    }
    CAcceptedLogon(const CAcceptedLogon&) = delete;
    CAcceptedLogon& operator=(const CAcceptedLogon&) = delete;

    void WipeNewPassword()
    {
        kvn::WipeSecret(newPassword);
    }

    std::string userId;      // upper-cased, as the user's id
    uint32_t hUser = 0;      // the handle reserved when the try began
    uint32_t hAcpLogin = 0;  // the logon request's hAcp, for the answer
    uint32_t messageId = 0;  // ACP_REQUEST_LOGINCLIENT or ACP_REQUEST_LOGINWITHNEWPSW
    uint32_t code = 0;       // KV_AUTHORIZED_NODIALBACK (1) or KV_AUTHORIZED_DIALBACK (2)
    CUserInfo info;          // the user's record when the check ended (its password included: copy nothing)
    uint32_t clientVersion = 0;
    uint32_t oemCodePage = 0;
    uint32_t ansiCodePage = 0;
    uint32_t lcid = 0;
    // A logon with a new password kept by the product (not by the system's
    // accounts): the change is made once the user exists. Never logged.
    std::string newPassword;
    // The factory administrator password was given (the user is warned).
    bool factoryPassword = false;
    // The id's logon is reserved (CUserMgr::ReserveLogon): whoever drops
    // this without making the user releases it.
    bool reserved = false;
    // Releases the reservation (set by the users component); the users
    // component clears `reserved` once the reservation became its user.
    std::function<void()> releaseReservation;
};
