#include "svrcom/telnet/telnet_prelogon.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "log/trace.h"
#include "svrcom/telnet/client_telnet_comm_handler.h"
#include "svrcom/telnet/telnet_texts.h"

#include <utility>

static_assert(kPreLogonTelnetAcpVersion == CClientTelnetCommHandler::kTelnetAcpVersion);

CTelnetPreLogon::CTelnetPreLogon(IPreLogonLink& link, std::string serverName)
    : m_link(link), m_serverName(std::move(serverName)), m_input(*this)
{
}

std::unique_ptr<IPreLogonMachine> CTelnetPreLogon::Make(IPreLogonLink& link)
{
    return std::make_unique<CTelnetPreLogon>(link, TelnetServerName());
}

void CTelnetPreLogon::Start()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetPreLogon::Start");
    // The front end echoes itself: the client stops its local echo and
    // works character by character.
    m_link.Send(TelnetWelcomeText(m_serverName));
}

void CTelnetPreLogon::Feed(std::span<const uint8_t> bytes)
{
    m_input.Feed(bytes.data(), bytes.size());
    // ESC ESC waits a short pause for the byte that tells a terminal's Meta
    // key apart.
    if (m_input.AwaitsMore())
        m_link.ArmPause(std::chrono::milliseconds(kTelnetEscEscPauseMs));
    else
        m_link.CancelPause();
}

void CTelnetPreLogon::PauseDue()
{
    m_input.EndOfBurst();
}

void CTelnetPreLogon::Refused(const PreLogonOutcome& outcome)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetPreLogon::Refused");
    const std::string text = TelnetRefusalText(outcome.code);
    if (!text.empty())
        m_link.Send(text);
    // The connection stays: the prompts start again for the next logon.
    m_input.LogonRefused();
    m_link.Send(TelnetUserIdPrompt());
}

void CTelnetPreLogon::HandingOver(CHandOver& handOver)
{
    handOver.telnetInput = m_input.Snapshot();
}

void CTelnetPreLogon::PostUnit(uint32_t id, uintptr_t wParam, intptr_t lParam, const std::string& text)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetPreLogon::PostUnit");
    switch (id) {
    case ACP_TOTELNETCLI_SENDSTRING:
        m_link.Send(text);
        return;
    case ACP_TOTELNETCLI_SENDUSERIDPROMPT:
        m_link.Send(TelnetUserIdPrompt());
        return;
    case ACP_TOTELNETCLI_SENDPASSWORDPROMPT:
        m_link.Send(TelnetPasswordPrompt(m_input.GetUserId()));
        return;
    case ACP_TOTELNETCLI_TELNETESCAPESEQUENCE: {
        const std::vector<uint8_t> reply = TelnetOptionUnit(static_cast<uint8_t>(wParam), static_cast<int>(lParam));
        m_link.Send(std::string(reply.begin(), reply.end()));
        return;
    }
    default:
        // A key, CR or an escape sequence acts only on a logged-on screen;
        // its value is never logged (it may be part of a password).
        KVN_LOG(LOG_TRACE, "Telnet input before logon dropped. msgid: 0x%x", id);
        return;
    }
}

void CTelnetPreLogon::PostLogin(const std::string& userId, const std::string& password)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetPreLogon::PostLogin");
    CAcpLoginRequest* request = CAcpLoginRequest::Create(CAcp::MakeAcpHandle(0, 4095), userId, password, {});
    // Without a request the terminal waits at the password, as it does on
    // the handler.
    if (request)
        m_link.BeginLogon(ACP_REQUEST_LOGINCLIENT, request);
}

void CTelnetPreLogon::SendKey(uint32_t /*key*/)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetPreLogon::SendKey");
    KVN_LOG(LOG_TRACE, "Function key before logon dropped");
}

std::string CTelnetPreLogon::Address() const
{
    return m_link.Client().location;
}
