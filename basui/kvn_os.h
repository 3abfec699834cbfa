#pragma once
// CKvnOs: the dealings with the operating system that belong to no single
// component: the installation's base folder and its sub-folders, where the
// REXX interpreter lives and the process's PATH, the process's account,
// ending other processes by program name, memory reports and the crash
// report. The state is class-wide; the one instance exists only to be handed
// to the emulator plug-ins.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/key_store.h"

// A thread's crash report scope: an alternate signal stack of the thread's
// own, so the report is written even when the thread's stack has run out,
// and the thread's caption and name line. Made and ended on one thread; the
// end puts back the signal stack the thread had before and clears the
// caption.
class CKvnCrashScope {
public:
    CKvnCrashScope(const char* title, const char* name);
    ~CKvnCrashScope();
    CKvnCrashScope(const CKvnCrashScope&) = delete;
    CKvnCrashScope& operator=(const CKvnCrashScope&) = delete;

    // The stack's memory (null when none could be had).
    const void* GetStack() const { return m_pStack; }

    static constexpr size_t kStackSize = 64 * 1024;

private:
    void* m_pStack = nullptr;
    bool m_bInstalled = false;
    bool m_bHadStack = false;
    void* m_pOldStack = nullptr;
    size_t m_nOldSize = 0;
    int m_nOldFlags = 0;
};

class CKvnOs {
public:
    CKvnOs();
    virtual ~CKvnOs();

    CKvnOs(const CKvnOs&) = delete;
    CKvnOs& operator=(const CKvnOs&) = delete;

    // The base folder: the parent of the current folder when it holds both
    // "config" and "logs"; else the value InstallPath of the product key, and
    // the current folder becomes its "bin". False when neither is there.
    static bool InitBaseDirectory();
    static bool InitBaseDirectory(const kvn::KeyStore& keys);
    static const std::string& GetBaseDirectory() { return s_strBaseDirectory; }
    // The group the base folder belongs to; none when there is no base
    // folder (or it cannot be read).
    static std::optional<uint32_t> GetBaseDirectoryGroup();

    static bool GetConfigDirectory(std::string& out);
    static bool GetScriptsDirectory(std::string& out);
    static bool GetTempDirectory(std::string& out);
    static bool GetBinDirectory(std::string& out);

    // The REXX interpreter (Regina): finds the folder of the `regina` program
    // and the version of its library; sets the interpreter kind to 'R'.
    static bool GetObjRexxDirectory(std::string& directory);
    // Makes sure the interpreter's folder is in PATH.
    static bool SetObjRexxDirectoryInSearchPath();
    static bool AppendDirectoryToPath(const std::string& directory);
    static bool PrependDirectoryToPath(const std::string& directory);

    // The account name of the process's user and the machine's host name.
    static bool GetUserAccountAndDomain(std::string& account, std::string& domain);

    // Ends every process of our own user (never this one) whose program's
    // base name, upper-cased, equals the upper-cased name. True when at least
    // one was ended.
    static bool TerminateProcessInstances(const std::string& moduleName);
    // How a program is matched: by its base name as above, or by the whole
    // path of its file (as it stood when started; exact, case kept).
    enum class ProcessMatch { BaseName, FullPath };
    static bool TerminateProcessInstances(const std::string& program, ProcessMatch match);

    static bool ReportGlobalMemoryStatus(const char* caption = nullptr);
    static bool ReportProcessMemoryMap(const char* caption = nullptr);
    // One line of a memory report; returns 0.
    static int ReportMemory(const char* objectName, char marker, uintptr_t address, uint32_t size);
    // The text of that line for a given thread id (exposed for the tests).
    static std::string FormatMemoryLine(uint32_t threadId, const char* objectName, char marker,
                                        uintptr_t address, uint32_t size);
    // Writes a captioned dump of the bytes around address, 16 a line;
    // unreadable bytes show "..".
    static bool DumpAddressRange(const char* caption, uintptr_t address, uint32_t before, uint32_t after);

    // Installs the crash report: on a fatal signal the signal, the faulting
    // address and the processor's registers go to the program log before the
    // process ends the usual way.
    static bool InstallCrashReport();
    // The crash report's caption for the calling thread (without one:
    // "Crash report") and a "Thread name" line under it, copied into the
    // thread's own buffers so the signal handler reads them without a lock.
    // Null or empty clears them.
    static void SetThreadCrashTitle(const char* title, const char* name);

    // Code pages and locale every subsystem agrees on.
    static uint32_t GetOemCodePage() { return 437; }
    static uint32_t GetAnsiCodePage() { return 1252; }
    static uint32_t GetLocaleId() { return 0x0409; }
    // The language id (sub-language in bits 10..15, language in bits 0..9)
    // of a locale name such as "de_CH" or "fr-CA.UTF-8"; a language without
    // its country takes the language's default; an unknown or empty name,
    // "C" and "POSIX" give the locale every subsystem agrees on.
    static uint16_t LanguageIdOfLocaleName(const std::string& name);
    // The keyboard layout handle of a language's default layout.
    static uint32_t KeyboardLayoutOf(uint16_t languageId) { return (uint32_t(languageId) << 16) | languageId; }
    // The current input locale: the layout's language with the sort bits
    // (16..19) of the user's locale.
    static uint32_t InputLocaleOf(uint32_t keyboardLayout, uint32_t userLocale)
    {
        return (keyboardLayout & 0xFFFF) | (userLocale & 0xF0000);
    }

    // Class-wide state.
    static int32_t s_nPlatform;       // 1 for this system family
    static std::string s_strSystemName;
    static std::string s_strSystemRelease;
    static std::string s_strVersion;  // "1.0"
    static std::string s_strBaseDirectory;
    static char s_chRexxKind;         // 'N' none found, 'R' Regina
    static std::string s_strRexxVersion;
    static std::string s_strRexxDirectory;
    static CKvnOs* s_pInstance;

    // Sets the base folder directly (tests and tools that are told it).
    static void SetBaseDirectory(const std::string& directory) { s_strBaseDirectory = directory; }

private:
    static bool SubDirectory(const char* name, const char* label, std::string& out);
};
