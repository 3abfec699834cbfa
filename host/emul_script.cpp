// CEmul: the scripts' line history and keystroke strings.
#include "host/emul.h"

#include "log/trace.h"

#include <cstring>

// Hands scripts the line history and the current line, and routes their keystrokes to CSend3270.
// The bounded strnlen matters: a cLastLine filled to its last byte has no NUL to stop at.
std::string CEmul::GetCurrentLine() const
{
    return std::string(fe.cLastLine, ::strnlen(fe.cLastLine, sizeof(fe.cLastLine)));
}

void CEmul::NewLine()
{
    m_lineHistory.NewLine();
}

bool CEmul::GetLine(IEmulRexxSession* rexxSession, std::span<uint16_t> destination)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::GetLine");
    return m_lineHistory.GetLine(rexxSession, destination);
}

int CEmul::Send3270(const std::string&)
{
    // The keys are dropped: only an error is logged.
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::Send3270");
    KVN_LOG(LOG_ERROR, "Send3270 not implemented for this session type: %d. Skipping", m_nSessionKind);
    return 0;
}

int CEmul::Send3270Common(const std::string& keys)
{
    return CSend3270::Send(*this, keys);
}
