#pragma once
// Plain profile and operating-system services for tools and tests that run
// emulators without a server: fixed tables, no files.
#include "emul2/emul_services.h"

#include <map>
#include <string>
#include <vector>

class CFakeEmulProfile : public IEmulProfile {
public:
    int FindVKSessionFKMapEntry(const std::string& sessionName) override;
    int FindTN3270SessionEbcdicCodePageEntry(const std::string& sessionName) override;
    bool FindTN3270SessionBindImageFeatureEntry(const std::string& sessionName) override;
    int DefaultEbcdicCodePage() override { return m_nDefaultEbcdicCodePage; }
    uint8_t DefaultBindImageFeature() override { return m_bDefaultBindImage; }
    bool JournalEnabled(const std::string& sessionName) override;

    // Session names compare without regard to case.
    std::map<std::string, int> m_fkMaps;
    std::map<std::string, int> m_ebcdicPages;
    std::vector<std::string> m_bindImageSessions;
    std::vector<std::string> m_journalSessions;
    int m_nDefaultEbcdicCodePage = 37;
    uint8_t m_bDefaultBindImage = 0;
};

class CFakeEmulOs : public IEmulOs {
public:
    int OemCodePage() override { return 437; }
    int AnsiCodePage() override { return 1252; }
    uint32_t UserDefaultLocale() override { return 0x0409; }
    uint32_t SystemDefaultLocale() override { return 0x0409; }
    uint32_t CurrentInputLocale() override { return 0x0409; }
    std::string LanguageName() override { return "English"; }
    std::string CountryName() override { return "United States"; }
    std::string LogsFolder() override { return m_strLogsFolder; }
    void ReportMemory(const char* name, int marker, const void* address, size_t size) override;
    void Pause(int milliseconds) override { m_nPausedMs += milliseconds; }

    std::string m_strLogsFolder = ".";
    int m_nPausedMs = 0; // what Pause was asked for, without waiting
    std::vector<std::string> m_reports; // "name marker size" per report
};
