#pragma once
// The entries of the process-wide user-handle list. The list itself is
// reached through the CAcp members (acp.h); a program builds a
// CUserHandleList of its own only to install it with
// CAcp::ReplaceUserHandleList.
#include <cstdint>
#include <string>
#include <vector>

class CUserHandleListEntry {
public:
    std::string m_hszUserID;        // empty until the user has logged on
    std::string m_hszUserLocation;  // the connection text
    std::string m_hszUserType;      // "Modem", "Serial", "TCP/IP", "Local", "Telnet"
    uint32_t m_hUser = 0;
    uint32_t m_hServer = 0;         // 0 in the server; a client keeps servers apart by it
};

struct CUserHandleList {
    std::vector<CUserHandleListEntry> entries;
};
