/*
 * Carries a request's host, values, result and reply into another object, which keeps its own
 * operation, origin, protocol and requesting user.
 */
#include "host/telnet_info.h"

void CTelnetInfo::Copy(const CTelnetInfo& other)
{
    m_strHostName = other.m_strHostName;
    m_strLUName = other.m_strLUName;
    m_strReply = other.m_strReply;
    m_pSession = other.m_pSession;
    m_nRequester = other.m_nRequester;
    m_nPort = other.m_nPort;
    m_nValue1 = other.m_nValue1;
    m_nValue2 = other.m_nValue2;
    m_nResult = other.m_nResult;
    m_nNotify = other.m_nNotify;
    m_bEcho = other.m_bEcho;
}
