#pragma once
// CEmul2Loader: loads emulator plug-in libraries by request bit, once per
// process, and keeps their entries. A library is loaded with every symbol
// bound at once; its version entry is looked up first, every other entry is
// resolved before anything is called, then SetLog, SetProfile and SetKvnOs
// are called (SetKvnOs answers the library's contract id, compared with ours)
// and the version entry last. Libraries stay loaded as long as the loader:
// every emulator object must be deleted before the loader goes.
#include "emul2/emul_plugin.h"
#include "platform/shared_library.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// One plug-in library: the request bit, the file name the system knows it by,
// the name of its file on this platform, its entry prefix and the name its
// version line shows.
struct CEmulLibraryInfo {
    int nBit;
    const char* pszDllName;  // "KvGlass.dll"
    const char* pszFileName; // "libkvglass.so"
    const char* pszPrefix;   // "glass_"
    const char* pszLogName;  // "KvGlass.DLL"
    bool bEmulFamily;        // exports the emulator entry family
};

// The entries of one emulator library; entries it does not export are null.
struct CEmulEntries {
    int nVersion = 0;
    PfnEmulSetLog pfnSetLog = nullptr;
    PfnEmulVersion pfnVersion = nullptr;
    PfnEmulNew pfnNew = nullptr;
    PfnEmulNew pfnMcNew = nullptr;
    PfnEmulKeyput pfnMcKeyput = nullptr;
    PfnEmulProcess pfnProcess = nullptr;
    PfnEmulProcessBlock pfnProcessBlock = nullptr; // optional
    PfnEmulKeyput pfnKeyput = nullptr;
    PfnEmulMouseClick pfnMouseClick = nullptr;
    PfnEmulGiveFn pfnGiveFn = nullptr;
    PfnEmulGiveDevice pfnGiveDevice = nullptr;
    PfnEmulIOTrace pfnIOTrace = nullptr;
    PfnEmulSetProfile pfnSetProfile = nullptr;
    PfnEmulSetKvnOs pfnSetKvnOs = nullptr;
    PfnEmulReport pfnReport = nullptr;
    PfnEmulSessionByte pfnShowCursorPos = nullptr;
    PfnEmulSessionByte pfnSetBufferCur = nullptr;
    // The adapter screen translation library (bit 1) fills only these.
    PfnAdapterSetLog pfnAdapterSetLog = nullptr;
    PfnAdapterVersion pfnAdapterVersion = nullptr;
    PfnAdapterTranslateScreen pfnTranslateScreen = nullptr;
    PfnAdapterConvertKeystroke pfnConvertKeystroke = nullptr;
    PfnAdapterMouseClick pfnAdapterMouseClick = nullptr;
    PfnAdapterSetProfile pfnAdapterSetProfile = nullptr;
    PfnAdapterSetKvnOs pfnAdapterSetKvnOs = nullptr;
    PfnAdapterReport pfnAdapterReport = nullptr;
};

class CEmul2Loader {
public:
    // Libraries are looked for in pluginDir (empty: the loader's search path).
    CEmul2Loader(std::string pluginDir, CLogFile* log, IEmulProfile* profile, IEmulOs* os);
    ~CEmul2Loader();
    CEmul2Loader(const CEmul2Loader&) = delete;
    CEmul2Loader& operator=(const CEmul2Loader&) = delete;

    // Loads the library of a request bit; true when it is (now) loaded. A bit
    // that names no library is logged and counts as loaded.
    bool LoadEmul2(int bit);
    // Loads a library described by the caller.
    bool Load(const CEmulLibraryInfo& info);
    // The entries of a loaded library, null when it is not loaded.
    const CEmulEntries* Entries(int bit) const;
    uint32_t LoadedMask() const;

    // The library table: by request bit, or by any of its names ("KvVt.dll",
    // "kvvt", "libkvvt.so"), without regard to case.
    static const CEmulLibraryInfo* FindLibrary(int bit);
    static const CEmulLibraryInfo* FindLibrary(std::string_view name);

private:
    struct Loaded;
    bool LoadLocked(const CEmulLibraryInfo& info);
    bool LoadAdapterLocked(const CEmulLibraryInfo& info, Loaded& loaded);

    std::string m_strPluginDir;
    CLogFile* m_pLog;
    IEmulProfile* m_pProfile;
    IEmulOs* m_pOs;
    mutable std::mutex m_lock;
    uint32_t m_nLoadedMask = 0;
    std::map<int, std::unique_ptr<Loaded>> m_libraries;
};
