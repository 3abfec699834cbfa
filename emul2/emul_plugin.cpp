/*
 * Implements the entries the plug-ins share. The three setters fill library-wide pointers, while
 * AttachNew links an emulator object to a session and the other session helpers forward to that
 * object. Without a session or an object those helpers do nothing and return 0.
 */
#include "emul2/emul_plugin.h"

#include "log/trace.h"

#include <memory>

namespace kvn::emul {

int SetLog(CLogFile* log)
{
    s_pLogFile = log;
    return 0;
}

int SetProfile(IEmulProfile* profile)
{
    g_pEmulProfile = profile;
    return 0;
}

int SetKvnOs(IEmulOs* os)
{
    g_pEmulOs = os;
    return static_cast<int>(EmulContractId());
}

int Version(const char* traceName)
{
    KVN_TRACE(TRACE_MASK_HOST, traceName);
    return EMUL_INTERFACE_VERSION;
}

int AttachNew(CEmulBase* session, CEmul2* object, const char* readyText, const char* typeName)
{
    // Owned from the start, so the object is freed when the session is null and -1 is returned.
    std::unique_ptr<CEmul2> owned(object);
    if (!session || !object)
        return -1;
    object->m_pEmul = session;
    delete session->m_pEmul2; // a session has one emulator object at a time
    session->m_pEmul2 = owned.release();
    // Init runs once both links are set; if it throws, the session keeps the object.
    object->Init(readyText);
    object->SetType(typeName);
    return 0;
}

int Process(CEmulBase* session)
{
    if (!session || !session->m_pEmul2)
        return 0;
    return session->m_pEmul2->Process();
}

int Keyput(CEmulBase* session, int key, bool copyCursor)
{
    if (!session || !session->m_pEmul2)
        return 0;
    int result = session->m_pEmul2->Keyput(key, 0);
    // Read after the call, since the key may have moved m_iLoc.
    if (copyCursor)
        session->m_iCursor = session->m_pEmul2->m_iLoc;
    return result;
}

int MouseClick(CEmulBase* session, int click, bool copyCursor)
{
    if (!session || !session->m_pEmul2)
        return 0;
    int result = session->m_pEmul2->MouseClick(click, 0);
    if (copyCursor)
        session->m_iCursor = session->m_pEmul2->m_iLoc;
    return result;
}

// The callback is kept in the current object, so this must follow AttachNew and be repeated when
// the object is replaced.
int GiveDevice(CEmulBase* session, PfnEmulDeviceWrite write)
{
    if (session && session->m_pEmul2)
        session->m_pEmul2->m_pfnDeviceWrite = write;
    return 0;
}

int GiveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine)
{
    if (session && session->m_pEmul2) {
        session->m_pEmul2->m_pfnClearScreen = clear;
        session->m_pEmul2->m_pfnNewLine = newLine;
    }
    return 0;
}

int ReportTraceOnly(const char* traceName)
{
    KVN_TRACE(TRACE_MASK_HOST, traceName);
    return 0;
}

} // namespace kvn::emul
