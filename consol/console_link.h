#pragma once
// IConsoleLink: what a console uses of its server link. The link's own form
// (CServerConsoleLink) forwards to CServerCommHandler; tests give a fake.
// Every call is safe from the console's thread.
#include <cstdint>
#include <string>

class CServerCommHandler;

namespace kvn::consol {

class IConsoleLink {
public:
    virtual ~IConsoleLink() = default;
    // The link's send path for immediate messages (keys, clicks, heartbeat).
    virtual bool PostImmediateMessageToHandler(uint32_t id, uint32_t hAcp, uint32_t lParam) = 0;
    virtual uint32_t GetServerAcpVersion() const = 0;
    // Set while the link is shutting down.
    virtual bool IsClosing() const = 0;
    virtual std::string GetServerName() const = 0;
    // The value the console's reports to the client manager carry in wParam
    // (the link's address, which the client manager's relay turns back into
    // the link).
    virtual uintptr_t ReportHandle() const = 0;
};

class CServerConsoleLink final : public IConsoleLink {
public:
    explicit CServerConsoleLink(CServerCommHandler& link) : m_link(link) {}
    bool PostImmediateMessageToHandler(uint32_t id, uint32_t hAcp, uint32_t lParam) override;
    uint32_t GetServerAcpVersion() const override;
    bool IsClosing() const override;
    std::string GetServerName() const override;
    uintptr_t ReportHandle() const override { return reinterpret_cast<uintptr_t>(&m_link); }
    CServerCommHandler& Link() const { return m_link; }

private:
    CServerCommHandler& m_link;
};

} // namespace kvn::consol
