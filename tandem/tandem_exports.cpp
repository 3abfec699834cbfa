// The entries of the Tandem library under the prefix tandem_.
#include "emul2/emul_plugin.h"
#include "log/trace.h"
#include "tandem/tandem.h"

#define TANDEM_EXPORT extern "C" __attribute__((visibility("default")))

TANDEM_EXPORT int tandem_SetLog(CLogFile* log)
{
    return kvn::emul::SetLog(log);
}

TANDEM_EXPORT int tandem_SetProfile(IEmulProfile* profile)
{
    return kvn::emul::SetProfile(profile);
}

TANDEM_EXPORT int tandem_SetKvnOs(IEmulOs* os)
{
    return kvn::emul::SetKvnOs(os);
}

TANDEM_EXPORT int tandem_version()
{
    KVN_EMUL_GUARD(0, return kvn::emul::Version("tandem_version"))
}

TANDEM_EXPORT int tandem_new(CEmulBase* session)
{
    // A null session is turned away before anything reads it and gives -1; 0 is what the tests
    // expect from a successful Create.
    if (!session)
        return -1;
    KVN_EMUL_GUARD(-1, return CTandem::Create(session))
}

TANDEM_EXPORT int tandem_process(CEmulBase* session)
{
    // A session that has no emulator object gives 0 and touches nothing. The cast has no run-time
    // check, so m_pEmul2 must hold the CTandem made by tandem_new.
    KVN_EMUL_GUARD(0, {
        if (!session || !session->m_pEmul2)
            return 0;
        return static_cast<CTandem*>(session->m_pEmul2)->ProcessFrame();
    })
}

TANDEM_EXPORT int tandem_keyput(CEmulBase* session, int key)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Keyput(session, key, true))
}

TANDEM_EXPORT int tandem_report(CEmulBase*, int)
{
    KVN_EMUL_GUARD(0, return kvn::emul::ReportTraceOnly("tandem_report"))
}

TANDEM_EXPORT int tandem_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write)
{
    return kvn::emul::GiveDevice(session, write);
}

TANDEM_EXPORT int tandem_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine)
{
    // The call names no session, so the two bytes, a line feed and 05, hold for the library as a
    // whole and not for this session alone.
    CTandem::SetResetReply("\n\x05");
    return kvn::emul::GiveFn(session, clear, newLine);
}
