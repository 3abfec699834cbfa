#pragma once
// CKvnClientProfile: the client's keyword profile "kvcliprf.txt": five
// console keys remapped to other ACP key codes, console beep, cursor blink
// and block cursor, a single running client, and the ACP version forced for
// named servers. The key names are the protocol's (CAcp::InitAcp fills
// them before the profile is read).
#include "basui/kvn_profile.h"

#include <cstdint>
#include <string>
#include <vector>

struct CServerVersionEntry {
    std::string m_strServerName;
    int32_t m_nVersion = 0;
};

class CKvnClientProfile : public CKvnProfile {
public:
    CKvnClientProfile();
    ~CKvnClientProfile() override;

    bool AssignEntry(const std::string& keyword, const std::string& value) override;

    bool AddServerVersionEntry(const std::string& value, std::string& serverName, int32_t& version);
    // The forced ACP version for that server (exact name), 0 when none.
    int32_t FindServerVersionEntry(const std::string& serverName) const;

    uint32_t m_nNewLineKey = 0xE086;
    uint32_t m_nEnterKey = 0xE100;
    uint32_t m_nRightControlKey = 0xE084;
    uint32_t m_nPageUpKey = 0xE0C4;
    uint32_t m_nPageDownKey = 0xE0C5;
    bool m_b3270Beep = false;
    bool m_bEnforceSingleClient = false;
    int32_t m_nServerVersions = 0;
    std::vector<CServerVersionEntry> m_listServerVersions;
    bool m_bCursorBlink = true;
    bool m_bCursorBlock = false;

private:
    bool AssignKey(const std::string& keyword, const std::string& value, uint32_t& key);
};
