/*
 * Keeps one severity per panel row and turns message numbers into row changes. CAcp splits a
 * number into component and level; the component picks the row through a fixed table, the level
 * picks the state, and the state is stored when it is higher than the one the row has. The caller
 * gets the row back so it knows what to redraw, and the two reset calls are the way down again.
 */
#include "basui/ui/server_status_rows.h"

#include "acp/acp.h"

#include <cctype>

namespace {

// Indexed by component: 17 gives row 5. The values stay within 0 to 7, so a row taken from here
// can index the texts and the states without another check.
constexpr std::array<int, CServerStatusRows::kComponentCount> kComponentToRow = {
    0, 0, 4, 1, 4, 4, 0, 0, 2, 1, 3, 3, 0, 0, 4, 0, 4, 5, 6, 7, 0, 0, 0,
};

constexpr const char* kRowTexts[CServerStatusRows::kRowCount] = {
    "  Server Management",      "  Host Management",        "  User Management",
    "  REXX Management",        "  Local Communications",   "  TCP/IP Communications",
    "  Serial Communications",  "  Modem Communications",
};

} // namespace

CServerStatusRows::CServerStatusRows()
{
    m_states.fill(STATUS_INITIAL);
}

int CServerStatusRows::RowOfComponent(uint32_t component)
{
    return component < kComponentCount ? kComponentToRow[component] : -1;
}

const char* CServerStatusRows::RowText(int row)
{
    return row >= 0 && row < kRowCount ? kRowTexts[row] : "";
}

int CServerStatusRows::UpdateServerStatusPanel(uint32_t messageNumber)
{
    const AcpMessageNumber decoded = CAcp::DecodeMessageId(messageNumber);
    const int row = RowOfComponent(decoded.component);
    if (row < 0)
        return -1;
    int32_t state = 0;
    switch (decoded.level) {
    case 20: state = STATUS_ERROR; break;
    case 30: state = STATUS_WARNING; break;
    case 40: state = STATUS_INFORMATION; break;
    default: return -1;
    }
    // Relies on the enum rising with severity. An equal state counts as no change, so a repeated
    // warning returns -1.
    if (state <= m_states[row])
        return -1;
    m_states[row] = state;
    return row;
}

bool CServerStatusRows::Reset(int row, int32_t state)
{
    if (row < 0 || row >= kRowCount)
        return false;
    // Stored as given, so this call can also lower a row.
    m_states[row] = state;
    return true;
}

bool CServerStatusRows::ResetToInformation(int row)
{
    if (row < 0 || row >= kRowCount)
        return false;
    if (m_states[row] != STATUS_WARNING && m_states[row] != STATUS_ERROR)
        return false;
    m_states[row] = STATUS_INFORMATION;
    return true;
}

int32_t CServerStatusRows::GetState(int row) const
{
    return row >= 0 && row < kRowCount ? m_states[row] : 0;
}

std::string CServerStatusRows::Title(const std::string& serverName)
{
    if (serverName.empty())
        return "Server Status";
    std::string upper;
    // The unsigned char matters: std::toupper is undefined for negative values.
    for (unsigned char c : serverName)
        upper += static_cast<char>(std::toupper(c));
    static const std::string kSuffix = " SERVER";
    // The size test comes first because the subtraction would wrap for a name shorter than the
    // suffix.
    if (upper.size() >= kSuffix.size() && upper.compare(upper.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        return serverName + " Status";
    return serverName + " Server Status";
}
