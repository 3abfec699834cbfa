#pragma once
// CServerListOwner: what the client sheet's Server Connections page asks of
// the running client's main window, which implements it.
#include <string>

class CServerListOwner {
public:
    // Whether a logon prompt is open for the server named name.
    virtual bool IsLogonPromptOpen(const std::string& name) const = 0;
    // Removes the server named name from the main window's tree.
    virtual void RemoveServerItem(const std::string& name) = 0;

protected:
    ~CServerListOwner() = default;
};
