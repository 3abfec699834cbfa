// The exported entries of libkv3270.so, prefix "Kv3270". Kv3270MouseClick is
// deliberately absent: the server looks it up and then handles clicks with
// cursor keys.
#include "3270/kv3270.h"
#include "emul2/emul_plugin.h"
#include "log/trace.h"

// C linkage keeps the names unmangled, and default visibility exports them even from a build that
// hides symbols. Lookup by name needs both.
#define KV3270_EXPORT extern "C" __attribute__((visibility("default")))

KV3270_EXPORT CLogFile* Kv3270SetLog(CLogFile* log)
{
    kvn::emul::SetLog(log);
    return log;
}

KV3270_EXPORT IEmulProfile* Kv3270SetProfile(IEmulProfile* profile)
{
    kvn::emul::SetProfile(profile);
    return profile;
}

KV3270_EXPORT int Kv3270Version()
{
    return KV3270_VERSION;
}

KV3270_EXPORT int Kv3270SetKvnOs(IEmulOs* os)
{
    kvn::emul::SetKvnOs(os);
    return 0;
}

KV3270_EXPORT int Kv3270Report()
{
    KVN_EMUL_GUARD(0, return kvn::emul::ReportTraceOnly("Kv3270Report"))
}

// The host code only completes the loader's signature and goes no further; the table lookups
// choose by adapter type and code page.
KV3270_EXPORT int Kv3270TranslateScreen(int /*hostCode*/, const uint8_t* buffer, int rows, int columns,
                                        uint32_t* cells, int mode, int adapterType, int codePage,
                                        FILE* dump)
{
    KVN_EMUL_GUARD(0, return kvn::kv3270::TranslateScreen(buffer, rows, columns, cells, mode,
                                                          adapterType, codePage, dump))
}

// Turns the bool into 1 or 0. Callers must test that result and not the length, because a refused
// key still leaves one blank in out with a length of 1.
KV3270_EXPORT int Kv3270ConvertKeystroke(int hostCode, int adapterType, int codePage, int* kanaMode,
                                         int key, uint8_t* out, int* outLength)
{
    KVN_EMUL_GUARD(0, return kvn::kv3270::ConvertKeystroke(hostCode, adapterType, codePage, kanaMode,
                                                           key, out, outLength) ? 1 : 0)
}
