// The entries of the HP library under the prefix hp_.
#include "emul2/emul_plugin.h"
#include "hp/hp.h"
#include "log/trace.h"

// Exposes the emulator through C-named entries that hold no state and mostly pass their arguments
// on to the shared kvn::emul functions. The HP class itself enters only in hp_new, where
// CHp::Create attaches the emulator to the session.
#define HP_EXPORT extern "C" __attribute__((visibility("default")))

HP_EXPORT int hp_SetLog(CLogFile* log)
{
    return kvn::emul::SetLog(log);
}

HP_EXPORT int hp_SetProfile(IEmulProfile* profile)
{
    return kvn::emul::SetProfile(profile);
}

HP_EXPORT int hp_SetKvnOs(IEmulOs* os)
{
    return kvn::emul::SetKvnOs(os);
}

HP_EXPORT int hp_version()
{
    KVN_EMUL_GUARD(0, return kvn::emul::Version("hp_version"))
}

HP_EXPORT int hp_new(CEmulBase* session)
{
    // A missing session is refused with -1 here, before Create is reached.
    if (!session)
        return -1;
    KVN_EMUL_GUARD(-1, return CHp::Create(session))
}

HP_EXPORT int hp_process(CEmulBase* session)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Process(session))
}

HP_EXPORT int hp_keyput(CEmulBase* session, int key)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Keyput(session, key, true))
}

// Both arguments are ignored; only the entry's own name is passed on.
HP_EXPORT int hp_report(CEmulBase*, int)
{
    KVN_EMUL_GUARD(0, return kvn::emul::ReportTraceOnly("hp_report"))
}

HP_EXPORT int hp_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write)
{
    return kvn::emul::GiveDevice(session, write);
}

HP_EXPORT int hp_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine)
{
    return kvn::emul::GiveFn(session, clear, newLine);
}
