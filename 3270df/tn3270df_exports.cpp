// The entries of the 3270 data-stream library under the prefix kv3270df_.
#include "3270df/tn3270df.h"
#include "emul2/buffer_address.h"
#include "emul2/emul_plugin.h"
#include "log/trace.h"

// Gives the 3270 emulator a plain C interface: most entries are thin wrappers that pass a session
// to the shared kvn::emul helpers or to the CTN3270DF object behind it. kv3270df_new builds that
// object and attaches it to the session, so it has to run before an entry that expects an emulator
// there. The log, profile and operating-system setters take no session. The extern "C" linkage
// keeps the names unmangled, and default visibility exports them even when the rest of the library
// is built hidden.
#define KV3270DF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The cast is unchecked, so the session's emulator must be one that kv3270df_new made. A null
// session gives null, which the callers below test for.
CTN3270DF* Emulator(CEmulBase* session)
{
    return session ? static_cast<CTN3270DF*>(session->m_pEmul2) : nullptr;
}

} // namespace

KV3270DF_EXPORT int kv3270df_SetLog(CLogFile* log)
{
    return kvn::emul::SetLog(log);
}

KV3270DF_EXPORT int kv3270df_SetProfile(IEmulProfile* profile)
{
    return kvn::emul::SetProfile(profile);
}

KV3270DF_EXPORT int kv3270df_SetKvnOs(IEmulOs* os)
{
    return kvn::emul::SetKvnOs(os);
}

// The result is the interface version; the build date and time go only to the log.
KV3270DF_EXPORT int kv3270df_version()
{
    KVN_EMUL_GUARD(0, {
        KVN_TRACE(TRACE_MASK_HOST, "kv3270df_version");
        KVN_LOG(LOG_STATE, "kv3270df Compiled on %s at %s", __DATE__, __TIME__);
        return EMUL_INTERFACE_VERSION;
    })
}

KV3270DF_EXPORT int kv3270df_new(CEmulBase* session)
{
    if (!session)
        return -1;
    // The session is lent a pointer into the object's own attribute buffer, not a copy. It is
    // valid only as long as the emulator keeps that buffer, and changes the session makes through
    // it show up in the emulator at once.
    KVN_EMUL_GUARD(-1, {
        KVN_TRACE(TRACE_MASK_HOST, "kv3270df_new");
        auto* object = new CTN3270DF;
        session->m_pfnDecodeBufferAddress = &DecodeBufferAddress;
        session->m_pAttrBuffer = object->m_attrbuff.get();
        int result = kvn::emul::AttachNew(session, object, "TN3270 emulation ready.", "TN3270E");
        KVN_LOG(LOG_STATE, "CTN3270DF size: %d  CEmul2 size: %d  CEmul size: %d",
                static_cast<int>(sizeof(CTN3270DF)), static_cast<int>(sizeof(CEmul2)),
                static_cast<int>(sizeof(CEmulBase)));
        KVN_LOG(LOG_STATE, "CTN3270DF Address of parm_emul->m_pEmul2->m_chEyeCatcherEmul2: %p",
                static_cast<void*>(object->m_chEyeCatcherEmul2));
        KVN_LOG(LOG_STATE, "CTN3270DF Address of pEm2     ->m_chEyeCatcherTN3270:          %p",
                static_cast<void*>(object->m_chEyeCatcherTN3270));
        KVN_LOG(LOG_STATE, "CTN3270DF Address of parm_emul->m_pEmul2   -> m_iLoc:          %p",
                static_cast<void*>(&object->m_iLoc));
        return result;
    })
}

KV3270DF_EXPORT int kv3270df_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write)
{
    return kvn::emul::GiveDevice(session, write);
}

KV3270DF_EXPORT int kv3270df_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine)
{
    KVN_EMUL_GUARD(0, {
        KVN_TRACE(TRACE_MASK_HOST, "kv3270df_giveFn");
        KVN_LOG(LOG_STATE, "ClearScreen function ptr: %p  NewLine function ptr: %p",
                reinterpret_cast<void*>(clear), reinterpret_cast<void*>(newLine));
        return kvn::emul::GiveFn(session, clear, newLine);
    })
}

KV3270DF_EXPORT int kv3270df_process(CEmulBase* session)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Process(session))
}

KV3270DF_EXPORT int kv3270df_keyput(CEmulBase* session, int key)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Keyput(session, key, true))
}

KV3270DF_EXPORT int kv3270df_mouseclick(CEmulBase* session, int click)
{
    KVN_EMUL_GUARD(0, return kvn::emul::MouseClick(session, click, false))
}

// Gives 0 when there is no session or no emulator.
KV3270DF_EXPORT int kv3270df_report(CEmulBase* session, int marker)
{
    KVN_EMUL_GUARD(0, {
        CTN3270DF* emulator = Emulator(session);
        return emulator ? emulator->ReportMemory(marker) : 0;
    })
}

KV3270DF_EXPORT int kv3270df_IOTrace(CEmulBase* session, const char* name, const uint8_t* bytes, int length)
{
    KVN_EMUL_GUARD(0, {
        if (CTN3270DF* emulator = Emulator(session))
            emulator->IOTrace(name, bytes, length);
        return 0;
    })
}
