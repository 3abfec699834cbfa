// The entries of the glass library: the common emulator family under the
// prefix glass_, and the Message Collector variants mc_new and mc_keyput.
#include "emul2/emul_plugin.h"
#include "glass/glass.h"
#include "log/trace.h"

#include <string>

// C linkage keeps the names unmangled, so a lookup by prefix + suffix finds them.
#define GLASS_EXPORT extern "C" __attribute__((visibility("default")))

GLASS_EXPORT int glass_SetLog(CLogFile* log)
{
    return kvn::emul::SetLog(log);
}

GLASS_EXPORT int glass_SetProfile(IEmulProfile* profile)
{
    return kvn::emul::SetProfile(profile);
}

GLASS_EXPORT int glass_SetKvnOs(IEmulOs* os)
{
    return kvn::emul::SetKvnOs(os);
}

GLASS_EXPORT int glass_version()
{
    // The failure result 0 differs from EMUL_INTERFACE_VERSION, so an exception cannot pass for a
    // matching version.
    KVN_EMUL_GUARD(0, return kvn::emul::Version("glass_version"))
}

GLASS_EXPORT int glass_new(CEmulBase* session)
{
    if (!session)
        return -1;
    // The ready text sits in a local so that its pointer stays valid throughout AttachNew.
    KVN_EMUL_GUARD(-1, {
        std::string ready = CGlass::ReadyText(*session);
        return kvn::emul::AttachNew(session, new CGlass, ready.c_str(), CGlass::TypeName(*session));
    })
}

GLASS_EXPORT int glass_process(CEmulBase* session)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Process(session))
}

GLASS_EXPORT int glass_keyput(CEmulBase* session, int key)
{
    // SendKey belongs to CGlass, hence the cast. It holds because glass_new and mc_new attach a
    // CGlass or a class derived from it. Unlike the shared Keyput helper, this path does not copy
    // the cursor.
    KVN_EMUL_GUARD(0, {
        if (!session || !session->m_pEmul2)
            return 0;
        return static_cast<CGlass*>(session->m_pEmul2)->SendKey(key);
    })
}

GLASS_EXPORT int glass_report(CEmulBase*, int)
{
    KVN_EMUL_GUARD(0, return kvn::emul::ReportTraceOnly("glass_report"))
}

GLASS_EXPORT int glass_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write)
{
    return kvn::emul::GiveDevice(session, write);
}

GLASS_EXPORT int glass_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine)
{
    return kvn::emul::GiveFn(session, clear, newLine);
}

GLASS_EXPORT int mc_new(CEmulBase* session)
{
    if (!session)
        return -1;
    // The status is set only after a successful attach, when m_pEmul2 is sure to be the new
    // object.
    KVN_EMUL_GUARD(-1, {
        int result = kvn::emul::AttachNew(session, new CMcGlass, "", "Message Collector");
        if (result == 0)
            session->m_pEmul2->SetStatus("Waiting for a connection...");
        return result;
    })
}

// The key is ignored and nothing goes to the host; the session's bell flag is the only answer.
GLASS_EXPORT int mc_keyput(CEmulBase* session, int)
{
    if (session)
        session->m_bBell = 1;
    return 0;
}
