/*
 * Answers profile queries from tables that a test fills in and collects memory reports as text.
 * Lookups scan linearly with a case-blind compare, since the map's own search would respect case.
 */
#include "emul2/emul_fake_services.h"

#include <strings.h>

namespace {

bool SameName(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Returns -1 for no entry, and for an empty name even if the table has an empty key. If two keys
// differ only in case, the first in map order wins.
int FindIn(const std::map<std::string, int>& table, const std::string& name)
{
    if (name.empty())
        return -1;
    for (const auto& [key, value] : table)
        if (SameName(key, name))
            return value;
    return -1;
}

bool Listed(const std::vector<std::string>& list, const std::string& name)
{
    for (const auto& entry : list)
        if (SameName(entry, name))
            return true;
    return false;
}

} // namespace

int CFakeEmulProfile::FindVKSessionFKMapEntry(const std::string& sessionName)
{
    return FindIn(m_fkMaps, sessionName);
}

int CFakeEmulProfile::FindTN3270SessionEbcdicCodePageEntry(const std::string& sessionName)
{
    return FindIn(m_ebcdicPages, sessionName);
}

bool CFakeEmulProfile::FindTN3270SessionBindImageFeatureEntry(const std::string& sessionName)
{
    return Listed(m_bindImageSessions, sessionName);
}

bool CFakeEmulProfile::JournalEnabled(const std::string& sessionName)
{
    return Listed(m_journalSessions, sessionName);
}

// The address is ignored, as it would differ between runs.
void CFakeEmulOs::ReportMemory(const char* name, int marker, const void*, size_t size)
{
    m_reports.push_back(std::string(name ? name : "Not Provided") + " " + std::to_string(marker) + " " +
                        std::to_string(size));
}
