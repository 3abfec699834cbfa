// The entries of the VT library under the prefix vt_.
#include "emul2/emul_plugin.h"
#include "log/trace.h"
#include "vt/vt.h"

#define VT_EXPORT extern "C" __attribute__((visibility("default")))

VT_EXPORT int vt_SetLog(CLogFile* log)
{
    return kvn::emul::SetLog(log);
}

VT_EXPORT int vt_SetProfile(IEmulProfile* profile)
{
    return kvn::emul::SetProfile(profile);
}

VT_EXPORT int vt_SetKvnOs(IEmulOs* os)
{
    return kvn::emul::SetKvnOs(os);
}

VT_EXPORT int vt_version()
{
    KVN_EMUL_GUARD(0, return kvn::emul::Version("vt_version"))
}

VT_EXPORT int vt_new(CEmulBase* session)
{
    if (!session)
        return -1;
    KVN_EMUL_GUARD(-1, return CVt::Create(session))
}

VT_EXPORT int vt_process(CEmulBase* session)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Process(session))
}

// Our own entry beside the family: a whole received block, up to the first
// byte whose result the session must act on at once. consumed: the bytes
// taken; before: the results of the bytes before the last one, ORed. Returns
// the last byte's result. The session calls again with the rest.
VT_EXPORT int vt_process_block(CEmulBase* session, const uint8_t* bytes, int length, int* consumed, int* before)
{
    if (!consumed || !before)
        return 0;
    *consumed = 0;
    *before = 0;
    // Every emulator object of this library is a CVt (vt_new).
    auto* vt = session && bytes && length > 0 ? static_cast<CVt*>(session->m_pEmul2) : nullptr;
    if (!vt)
        return 0;
    KVN_EMUL_GUARD(0, return vt->FeedBlock(std::span<const uint8_t>(bytes, static_cast<size_t>(length)), consumed,
                                           before))
}

VT_EXPORT int vt_keyput(CEmulBase* session, int key)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Keyput(session, key, true))
}

VT_EXPORT int vt_mouseclick(CEmulBase* session, int click)
{
    KVN_EMUL_GUARD(0, return kvn::emul::MouseClick(session, click, true))
}

VT_EXPORT int vt_report(CEmulBase*, int)
{
    KVN_EMUL_GUARD(0, return kvn::emul::ReportTraceOnly("vt_report"))
}

VT_EXPORT int vt_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write)
{
    return kvn::emul::GiveDevice(session, write);
}

VT_EXPORT int vt_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine)
{
    return kvn::emul::GiveFn(session, clear, newLine);
}
