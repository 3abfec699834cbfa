// The entries of the 3151 library under the prefix Kv3151_.
#include "3151/c3151.h"
#include "emul2/emul_plugin.h"
#include "log/trace.h"

// Gives the library a plain C surface: each entry hands its work either to the shared kvn::emul
// functions or to the C3151 object kept in the session. Kv3151_new has to run first for a session,
// because C3151::Create makes that object and the entries that need it fetch it again through
// Emulator. Without an object those entries return 0.
#define KV3151_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

C3151* Emulator(CEmulBase* session)
{
    // The cast is unchecked, so m_pEmul2 must be null or point to a C3151. A null member stays
    // null, which is why callers test the result.
    return session ? static_cast<C3151*>(session->m_pEmul2) : nullptr;
}

} // namespace

KV3151_EXPORT int Kv3151_SetLog(CLogFile* log)
{
    return kvn::emul::SetLog(log);
}

KV3151_EXPORT int Kv3151_SetProfile(IEmulProfile* profile)
{
    return kvn::emul::SetProfile(profile);
}

KV3151_EXPORT int Kv3151_SetKvnOs(IEmulOs* os)
{
    return kvn::emul::SetKvnOs(os);
}

KV3151_EXPORT int Kv3151_version()
{
    KVN_EMUL_GUARD(0, return kvn::emul::Version("Kv3151_version"))
}

KV3151_EXPORT int Kv3151_new(CEmulBase* session)
{
    // A null session gives -1 here, before Create could use it.
    if (!session)
        return -1;
    KVN_EMUL_GUARD(-1, return C3151::Create(session))
}

KV3151_EXPORT int Kv3151_process(CEmulBase* session)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Process(session))
}

KV3151_EXPORT int Kv3151_keyput(CEmulBase* session, int key)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Keyput(session, key, true))
}

KV3151_EXPORT int Kv3151_report(CEmulBase* session, int marker)
{
    KVN_EMUL_GUARD(0, {
        C3151* emulator = Emulator(session);
        return emulator ? emulator->ReportMemory(marker) : 0;
    })
}

KV3151_EXPORT int Kv3151_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write)
{
    return kvn::emul::GiveDevice(session, write);
}

KV3151_EXPORT int Kv3151_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine)
{
    return kvn::emul::GiveFn(session, clear, newLine);
}

KV3151_EXPORT int Kv3151_SetBufferCur(CEmulBase* session)
{
    KVN_EMUL_GUARD(0, {
        C3151* emulator = Emulator(session);
        return emulator && emulator->UpdateCursorAddress() ? 1 : 0;
    })
}

KV3151_EXPORT int Kv3151_ShowCursorPos(CEmulBase* session)
{
    KVN_EMUL_GUARD(0, {
        C3151* emulator = Emulator(session);
        return emulator && emulator->ShowCursorPosition() ? 1 : 0;
    })
}
