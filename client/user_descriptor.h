#pragma once
// CUserDescriptor: one user that a connected server reports. While it
// exists, the user is on the process-wide user-handle list under the server's
// handle.
#include "acp/acp_msg_user.h"
#include "config/archive.h"

#include <cstdint>
#include <string>

class CServerDescriptor;

class CUserDescriptor : public CObject {
    KVN_DECLARE_DYNAMIC(CUserDescriptor)
public:
    static constexpr uint32_t kVersion = 1;

    // Takes the server's handle and puts the user on the user-handle list.
    CUserDescriptor(CServerDescriptor* server, const AcpUserContext& context);
    // Takes the user off the user-handle list (when this descriptor put it
    // there).
    ~CUserDescriptor() override;
    CUserDescriptor(const CUserDescriptor&) = delete;
    CUserDescriptor& operator=(const CUserDescriptor&) = delete;

    // Copies the user id, handle, values and texts of context.
    bool AssignUserContext(const AcpUserContext& context);
    // State := the message's user state, location := its text.
    bool UpdateUser(const CAcpUserStatus& status);

    uint32_t m_nVersion = kVersion;
    uint32_t m_hUser = 0;
    uint32_t m_hServer = 0;
    CServerDescriptor* m_pServer = nullptr; // cleared when removed
    std::string m_strUserId;
    uint32_t m_nConnectKind = 0;
    uint32_t m_nState = 0;
    double m_dLogonTime = 0; // day count, see acp/acp_date.h
    std::string m_strLocation;
    std::string m_strFirstName;
    std::string m_strLastName;
    std::string m_strGroup;
    void* m_pBarRow = nullptr; // the Users bar's row

private:
    bool m_bListed = false; // this descriptor added the user-handle list entry
};
