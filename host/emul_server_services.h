#pragma once
// The server's side of what emulator plug-ins ask for: profile lookups over
// the server profile and operating-system values over CKvnOs. One object of
// each is handed to every plug-in library; both outlive every plug-in.
#include "emul2/emul_services.h"

// Reads the process's server profile at each call (a start-up may replace
// it); without one the answers are the profile's defaults.
class CServerEmulProfile : public IEmulProfile {
public:
    int FindVKSessionFKMapEntry(const std::string& sessionName) override;
    int FindTN3270SessionEbcdicCodePageEntry(const std::string& sessionName) override;
    bool FindTN3270SessionBindImageFeatureEntry(const std::string& sessionName) override;
    int DefaultEbcdicCodePage() override;
    uint8_t DefaultBindImageFeature() override;
    // The server profile has no journal setting: journals stay off.
    bool JournalEnabled(const std::string& sessionName) override;
};

class CServerEmulOs : public IEmulOs {
public:
    int OemCodePage() override;
    int AnsiCodePage() override;
    uint32_t UserDefaultLocale() override;
    uint32_t SystemDefaultLocale() override;
    uint32_t CurrentInputLocale() override;
    std::string LanguageName() override;
    std::string CountryName() override;
    // The "logs" folder under the installation's base folder.
    std::string LogsFolder() override;
    void ReportMemory(const char* name, int marker, const void* address, size_t size) override;
};
