/*
 * Fills the description of a script start: the default constructor takes all date parts from one
 * clock reading, and the other constructor runs it first, then moves in name, parameters and
 * owner.
 */
#include "server/rexx_script_info.h"

#include "platform/server_zone.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace {

std::string Format(const char* format, int value)
{
    char text[16];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

} // namespace

CRexxScriptInfo::CRexxScriptInfo()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    kvn::ServerLocalTime(now, local); // the zone a script may have set
    m_strStartDay = Format("%02d", local.tm_mday);
    // tm_mon counts from 0, so January gives "01".
    m_strStartMonth = Format("%02d", local.tm_mon + 1);
    m_strStartYear = Format("%d", local.tm_year + 1900);
    // The colons let the three time parts be joined directly, as in 09:05:07.
    m_strStartHour = Format("%02d:", local.tm_hour);
    m_strStartMinute = Format("%02d:", local.tm_min);
    m_strStartSecond = Format("%02d", local.tm_sec);
}

CRexxScriptInfo::CRexxScriptInfo(std::string name, std::string parameters, std::string owner)
    : CRexxScriptInfo()
{
    m_strScriptName = std::move(name);
    m_strParameters = std::move(parameters);
    m_strOwner = std::move(owner);
}
