// A tiny emulator plug-in for the loader test. It records the order of the
// library-wide calls; it has no mouseclick and no report entry.
#include "emul2/emul_plugin.h"

#include <string>

namespace {

// Grows for as long as the library stays loaded and is not cleared, so a repeated call would show
// up as a repeated name.
std::string g_calls;

// The comma goes before each name but the first: SetLog, then SetProfile, gives
// "SetLog,SetProfile".
void Note(const char* what)
{
    if (!g_calls.empty())
        g_calls += ',';
    g_calls += what;
}

class CTiny : public CEmul2 {
public:
    int Process() override { return EMUL_PROCESS_SCREEN; }
};

} // namespace

#define TINY_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef TINY_NO_VERSION
// Built with TINY_NO_VERSION, the library lacks this symbol and the loader must refuse it.
TINY_EXPORT int tiny_version()
{
    Note("version");
    return EMUL_INTERFACE_VERSION;
}
#endif

TINY_EXPORT int tiny_SetLog(CLogFile*)
{
    Note("SetLog");
    return 0;
}

TINY_EXPORT int tiny_SetProfile(IEmulProfile*)
{
    Note("SetProfile");
    return 0;
}

TINY_EXPORT int tiny_SetKvnOs(IEmulOs*)
{
    Note("SetKvnOs");
#ifdef TINY_STALE_CONTRACT
    // XOR with a nonzero constant differs from the real id whatever that id is, so this build
    // stays stale when the layout changes.
    return static_cast<int>(EmulContractId() ^ 0x5A5A5A5Au);
#else
    return static_cast<int>(EmulContractId());
#endif
}

TINY_EXPORT int tiny_new(CEmulBase* session)
{
    KVN_EMUL_GUARD(-1, return kvn::emul::AttachNew(session, new CTiny, "Tiny ready.", "Tiny"))
}

TINY_EXPORT int tiny_process(CEmulBase* session)
{
    return kvn::emul::Process(session);
}

TINY_EXPORT int tiny_keyput(CEmulBase* session, int key)
{
    return kvn::emul::Keyput(session, key, true);
}

TINY_EXPORT int tiny_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write)
{
    return kvn::emul::GiveDevice(session, write);
}

TINY_EXPORT int tiny_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine)
{
    return kvn::emul::GiveFn(session, clear, newLine);
}

// The pointer leads into g_calls, so it holds only until the next Note or until the library is
// unloaded.
TINY_EXPORT const char* tiny_calls()
{
    return g_calls.c_str();
}
