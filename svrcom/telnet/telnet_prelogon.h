#pragma once
// CTelnetPreLogon: a telnet terminal before its logon, on the telnet port's
// event loop. It greets the terminal (the option offer, the welcome, the
// user id prompt), feeds what the terminal types to its input machine,
// answers the option commands and AYT, echoes the user id, prompts for the
// password and asks the logon service with the request the handler would
// send. A refusal shows its reason and the prompt again; an accepted logon
// leaves with the input machine's state (never the password), and the
// handler that takes the connection shows the rest.
//
// Units the input machine makes that only a logged-on terminal acts on (a
// typed key, CR, the double escape) are dropped here with a line.
#include "svrcom/prelogon/prelogon_machine.h"
#include "svrcom/telnet/telnet_input.h"

#include <memory>
#include <string>

class CTelnetPreLogon final : public IPreLogonMachine, private ITelnetInputSink {
public:
    CTelnetPreLogon(IPreLogonLink& link, std::string serverName);

    void Start() override;
    void Feed(std::span<const uint8_t> bytes) override;
    void PauseDue() override;
    void Refused(const PreLogonOutcome& outcome) override;
    void HandingOver(CHandOver& handOver) override;

    const CTelnetInput& Input() const { return m_input; }

    // The telnet port's loop: a machine for each connection, greeting with
    // this server's name.
    static std::unique_ptr<IPreLogonMachine> Make(IPreLogonLink& link);

private:
    // ITelnetInputSink, on the loop.
    void PostUnit(uint32_t id, uintptr_t wParam, intptr_t lParam, const std::string& text) override;
    void PostLogin(const std::string& userId, const std::string& password) override;
    void SendKey(uint32_t key) override;
    bool IsCuaDisplayed() const override { return false; }
    bool IsSessionActive() const override { return false; }
    std::string Address() const override;

    IPreLogonLink& m_link;
    std::string m_serverName;
    CTelnetInput m_input;
};
