#pragma once
// The entry family every emulator plug-in exports (one prefix per library)
// and the helpers that implement its common entries. A plug-in's exports are
// extern "C" functions named prefix + suffix that forward to these helpers;
// no exception crosses an export.
#include "emul2/emul2.h"
#include "emul2/emul_services.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

class CLogFile;

// The value every library's version entry returns.
inline constexpr int EMUL_INTERFACE_VERSION = 2;

// Identifies the layout the server and a plug-in were built with. SetKvnOs
// returns it; the loader refuses a library whose value differs from its own.
// Raise the revision whenever a shared class changes in a way its size does
// not show.
inline constexpr uint32_t EMUL_CONTRACT_REVISION = 2;
constexpr uint32_t EmulContractId()
{
    uint32_t h = 2166136261u;
    const uint32_t parts[] = {EMUL_CONTRACT_REVISION,
                              static_cast<uint32_t>(sizeof(CEmulBase)),
                              static_cast<uint32_t>(sizeof(CEmul2)),
                              static_cast<uint32_t>(sizeof(CEmulTn3270Fields)),
                              static_cast<uint32_t>(sizeof(void*))};
    for (uint32_t v : parts) {
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFFu;
            h *= 16777619u;
        }
    }
    return h;
}

// Entry signatures.
using PfnEmulVersion = int (*)();
using PfnEmulSetLog = int (*)(CLogFile* log);
using PfnEmulSetProfile = int (*)(IEmulProfile* profile);
using PfnEmulSetKvnOs = int (*)(IEmulOs* os);
using PfnEmulNew = int (*)(CEmulBase* session);
using PfnEmulProcess = int (*)(CEmulBase* session);
using PfnEmulKeyput = int (*)(CEmulBase* session, int key);
using PfnEmulMouseClick = int (*)(CEmulBase* session, int click);
using PfnEmulReport = int (*)(CEmulBase* session, int marker);
using PfnEmulGiveDevice = int (*)(CEmulBase* session, PfnEmulDeviceWrite write);
using PfnEmulGiveFn = int (*)(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine);
using PfnEmulSessionByte = int (*)(CEmulBase* session);
// Optional entry of our own (prefix + "process_block"): feeds a block of host
// bytes up to the first byte whose result carries the error, line-end or
// scroll flag. consumed: the bytes taken; before: the results of the bytes
// before the last one, ORed. Returns the last byte's result. A library
// without it is fed byte by byte through its process entry.
using PfnEmulProcessBlock = int (*)(CEmulBase* session, const uint8_t* bytes, int length, int* consumed,
                                    int* before);
using PfnEmulIOTrace = int (*)(CEmulBase* session, const char* name, const uint8_t* bytes, int length);
// The adapter screen translation library's own family (prefix "Kv3270").
using PfnAdapterSetLog = CLogFile* (*)(CLogFile* log);
using PfnAdapterSetProfile = IEmulProfile* (*)(IEmulProfile* profile);
using PfnAdapterSetKvnOs = int (*)(IEmulOs* os);
using PfnAdapterVersion = int (*)();
using PfnAdapterReport = int (*)();
using PfnAdapterTranslateScreen = int (*)(int hostCode, const uint8_t* buffer, int rows, int columns,
                                          uint32_t* cells, int mode, int adapterType, int codePage,
                                          std::FILE* dump);
using PfnAdapterConvertKeystroke = int (*)(int hostCode, int adapterType, int codePage, int* kanaMode,
                                           int key, uint8_t* out, int* outLength);
using PfnAdapterMouseClick = int (*)(int hostCode, int position);

// Helpers behind the common entries; each plug-in's exports call these.
namespace kvn::emul {

int SetLog(CLogFile* log);
int SetProfile(IEmulProfile* profile);
int SetKvnOs(IEmulOs* os);            // returns EmulContractId()
int Version(const char* traceName);   // returns EMUL_INTERFACE_VERSION
// Links a fresh object with the session, then Init with the ready text and
// SetType with the type name. Takes ownership of the object.
int AttachNew(CEmulBase* session, CEmul2* object, const char* readyText, const char* typeName);
int Process(CEmulBase* session);
int Keyput(CEmulBase* session, int key, bool copyCursor);
int MouseClick(CEmulBase* session, int click, bool copyCursor);
int GiveDevice(CEmulBase* session, PfnEmulDeviceWrite write);
int GiveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine);
int ReportTraceOnly(const char* traceName);

} // namespace kvn::emul

// Runs the statements, turning any exception into the given result: nothing
// may leave an extern "C" entry by exception.
#define KVN_EMUL_GUARD(failResult, ...) \
    try {                                \
        __VA_ARGS__;                     \
    } catch (...) {                      \
        return (failResult);             \
    }
