#pragma once
// What the 3270 fuzz targets share: the plug-in's entries (the targets are
// built with the export file), the fake profile and operating-system
// objects they run with, the keys they press and the terminal types they
// pick from.
#include "3270df/tn3270df.h"

#include "emul2/emul_fake_services.h"
#include "tools/emulharness/harness_session.h"

#include <cstdint>

extern "C" {
int kv3270df_new(CEmulBase* session);
int kv3270df_process(CEmulBase* session);
int kv3270df_keyput(CEmulBase* session, int key);
int kv3270df_mouseclick(CEmulBase* session, int click);
int kv3270df_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write);
int kv3270df_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine);
}

namespace tn3270fuzz {

struct Fixture {
    Fixture()
    {
        g_pEmulProfile = &profile;
        g_pEmulOs = &os;
        entries.pfnNew = kv3270df_new;
        entries.pfnProcess = kv3270df_process;
        entries.pfnKeyput = kv3270df_keyput;
        entries.pfnMouseClick = kv3270df_mouseclick;
        entries.pfnGiveDevice = kv3270df_giveDevice;
        entries.pfnGiveFn = kv3270df_giveFn;
    }
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmulEntries entries;
};

inline constexpr int kKeys[] = {0xE100, 0xE085, 0xE091, 0xE0C0, 0xE0C1, 0xE20A, 0xE20B, 0xE086, 0xE0C2,
                                0xE223, 0xE224, 0xE201, 0xE1F0, 0x41,   0xE0C8, 0xE0C6, 0xE0C7, 0xE220};

inline constexpr const char* kTypes[] = {"IBM-3278-2-E", "IBM-3278-4-E", "IBM-3278-5-E", "IBM-DYNAMIC"};

} // namespace tn3270fuzz
