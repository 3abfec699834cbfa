#pragma once
// What an emulator plug-in asks of the server's profile and operating-system
// services. The server hands one object of each to every library (SetProfile,
// SetKvnOs); they stay the server's and live as long as the process.
#include <cstddef>
#include <cstdint>
#include <string>

class IEmulProfile {
public:
    virtual ~IEmulProfile() = default;
    // Map number of the session's VT function-key map, -1 when none.
    virtual int FindVKSessionFKMapEntry(const std::string& sessionName) = 0;
    // The session's EBCDIC code page, -1 when it has no entry.
    virtual int FindTN3270SessionEbcdicCodePageEntry(const std::string& sessionName) = 0;
    // Whether the session is in the bind-image session list.
    virtual bool FindTN3270SessionBindImageFeatureEntry(const std::string& sessionName) = 0;
    virtual int DefaultEbcdicCodePage() = 0;
    virtual uint8_t DefaultBindImageFeature() = 0;
    // Whether the session's byte journal is switched on (off unless configured).
    virtual bool JournalEnabled(const std::string& sessionName) = 0;
};

class IEmulOs {
public:
    virtual ~IEmulOs() = default;
    virtual int OemCodePage() = 0;
    virtual int AnsiCodePage() = 0;
    virtual uint32_t UserDefaultLocale() = 0;
    virtual uint32_t SystemDefaultLocale() = 0;
    virtual uint32_t CurrentInputLocale() = 0;
    // English names of the user default locale's language and country.
    virtual std::string LanguageName() = 0;
    virtual std::string CountryName() = 0;
    // The folder that holds the server's logs (and the emulator journals).
    virtual std::string LogsFolder() = 0;
    // One memory-report line for a block.
    virtual void ReportMemory(const char* name, int marker, const void* address,
                              size_t size) = 0;
    // Waits the given time on the caller's thread (a terminal's timed pause);
    // test services return at once.
    virtual void Pause(int milliseconds);
};

// The library-wide pointers of a plug-in, set by its SetProfile and SetKvnOs
// entries (each plug-in carries its own copy).
extern IEmulProfile* g_pEmulProfile;
extern IEmulOs* g_pEmulOs;
