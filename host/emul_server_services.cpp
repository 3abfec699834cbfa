/*
 * Answers emulator plug-ins by forwarding to the current server profile or to CKvnOs, and keeps no
 * state of its own. Profile lookups go through ServerProfile() and fall back to a fixed answer
 * when it gives null.
 */
#include "host/emul_server_services.h"

#include "basui/kvn_os.h"
#include "basui/kvn_server_profile.h"

namespace {

const CKvnServerProfile* ServerProfile()
{
    // Null comes back both when no profile is set and when it is of another class, so callers need
    // just one test.
    return dynamic_cast<const CKvnServerProfile*>(s_pProfile);
}

} // namespace

int CServerEmulProfile::FindVKSessionFKMapEntry(const std::string& sessionName)
{
    const CKvnServerProfile* profile = ServerProfile();
    return profile ? profile->FindVKSessionFKMapEntry(sessionName) : -1;
}

int CServerEmulProfile::FindTN3270SessionEbcdicCodePageEntry(const std::string& sessionName)
{
    const CKvnServerProfile* profile = ServerProfile();
    return profile ? profile->FindTN3270SessionEbcdicCodePageEntry(sessionName) : -1;
}

bool CServerEmulProfile::FindTN3270SessionBindImageFeatureEntry(const std::string& sessionName)
{
    const CKvnServerProfile* profile = ServerProfile();
    return profile && profile->FindTN3270SessionBindImageFeatureEntry(sessionName);
}

int CServerEmulProfile::DefaultEbcdicCodePage()
{
    const CKvnServerProfile* profile = ServerProfile();
    return profile ? profile->m_nDefaultEbcdicCodePage : 37;
}

uint8_t CServerEmulProfile::DefaultBindImageFeature()
{
    const CKvnServerProfile* profile = ServerProfile();
    // Groups as (!profile || flag) ? 1 : 0, so a missing profile gives 1 and only a profile with
    // the flag off gives 0.
    return !profile || profile->m_bBindImageFeature ? 1 : 0;
}

bool CServerEmulProfile::JournalEnabled(const std::string&)
{
    return false;
}

int CServerEmulOs::OemCodePage()
{
    return static_cast<int>(CKvnOs::GetOemCodePage());
}

int CServerEmulOs::AnsiCodePage()
{
    return static_cast<int>(CKvnOs::GetAnsiCodePage());
}

uint32_t CServerEmulOs::UserDefaultLocale()
{
    return CKvnOs::GetLocaleId();
}

uint32_t CServerEmulOs::SystemDefaultLocale()
{
    return CKvnOs::GetLocaleId();
}

uint32_t CServerEmulOs::CurrentInputLocale()
{
    // Same source as the user and system locales, so plug-ins see no difference between the three.
    return CKvnOs::GetLocaleId();
}

std::string CServerEmulOs::LanguageName()
{
    return "English";
}

std::string CServerEmulOs::CountryName()
{
    return "United States";
}

std::string CServerEmulOs::LogsFolder()
{
    const std::string& base = CKvnOs::GetBaseDirectory();
    // An empty base gives the relative "logs"; joining it regardless would give "/logs" at the
    // root.
    return base.empty() ? std::string("logs") : base + "/logs";
}

void CServerEmulOs::ReportMemory(const char* name, int marker, const void* address, size_t size)
{
    // The size must fit 32 bits to arrive unchanged.
    CKvnOs::ReportMemory(name, static_cast<char>(marker), reinterpret_cast<uintptr_t>(address),
                         static_cast<uint32_t>(size));
}
