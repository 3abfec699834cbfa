/*
 * Forwards the telephony calls of the program to a library that is loaded at run time, so the
 * program starts even where that library is absent. Each wrapper names its entry and function type
 * to Call, which gets the address from Resolve and passes the arguments on unchanged. The first
 * call loads the library, and each address is looked up once and kept in a shared, locked Binding.
 * A library path has to be set before that first call.
 */
#include "tools/mdmtst/mdmtst_tapi.h"

#include "platform/shared_library.h"

#include <mutex>

namespace kvn::mdmtst {

namespace {

// The values index kNames and the two arrays in Binding, so a new entry must go to the same
// position here and in kNames; E_Count stays last because it gives the sizes.
enum Entry {
    E_lineAnswer,
    E_lineClose,
    E_lineDrop,
    E_lineGetAddressStatus,
    E_lineGetDevCaps,
    E_lineGetID,
    E_lineInitialize,
    E_lineMakeCall,
    E_lineNegotiateAPIVersion,
    E_lineOpen,
    E_lineShutdown,
    E_lineRegisterRequestRecipient,
    E_Count
};

constexpr const char* kNames[E_Count] = {
    "lineAnswer", "lineClose",  "lineDrop",     "lineGetAddressStatus",    "lineGetDevCaps", "lineGetID",
    "lineInitialize", "lineMakeCall", "lineNegotiateAPIVersion", "lineOpen", "lineShutdown",
    "lineRegisterRequestRecipient",
};

// Returned in place of a result when the library or the entry is missing. It is one of the
// interface's own error codes, so callers handle it like a failure of the call itself.
constexpr int32_t kUnavailable = static_cast<int32_t>(LINEERR_OPERATIONUNAVAIL);

struct Binding {
    std::mutex lock;
    bool loadTried = false;
    std::string path;
    SharedLibrary library;
    bool tried[E_Count] = {};
    void* address[E_Count] = {};
};

Binding& B()
{
    static Binding binding;
    return binding;
}

void* Resolve(Entry entry)
{
    Binding& b = B();
    std::lock_guard guard(b.lock);
    // Failures are remembered as well: an entry that was not found stays null and is not looked up
    // again.
    if (b.tried[entry])
        return b.address[entry];
    b.tried[entry] = true;
    if (!b.loadTried) {
        // Set before the attempt, so a library that fails to open is tried once in the whole run.
        b.loadTried = true;
        // Without a path of its own, the library is expected in the program's folder.
        const std::string path = b.path.empty() ? ProgramFolder() + "/" + LibraryFileName("TAPI32.DLL") : b.path;
        b.library.Open(path);
    }
    if (b.library.IsOpen())
        b.address[entry] = b.library.Symbol(kNames[entry]);
    return b.address[entry];
}

// Pfn must match the entry's real signature, as the cast hides a mismatch from the compiler. The
// lock is released when Resolve returns, so a long call does not hold up other threads.
template <typename Pfn, typename... Args>
int32_t Call(Entry entry, Args... args)
{
    auto fn = reinterpret_cast<Pfn>(Resolve(entry));
    return fn ? fn(args...) : kUnavailable;
}

} // namespace

// Has no effect once a first call has tried to load the library. An empty path means the default
// one.
void SetTapiLibraryPath(const std::string& path)
{
    std::lock_guard guard(B().lock);
    B().path = path;
}

int32_t lineInitialize(HLINEAPP* app, const void* instance, LINECALLBACK callback, const char* appName,
                       uint32_t* numDevs)
{
    return Call<PFN_lineInitialize>(E_lineInitialize, app, instance, callback, appName, numDevs);
}
int32_t lineShutdown(HLINEAPP app)
{
    return Call<PFN_lineShutdown>(E_lineShutdown, app);
}
int32_t lineNegotiateAPIVersion(HLINEAPP app, uint32_t device, uint32_t low, uint32_t high, uint32_t* version,
                                void* extensionId)
{
    return Call<PFN_lineNegotiateAPIVersion>(E_lineNegotiateAPIVersion, app, device, low, high, version, extensionId);
}
int32_t lineGetDevCaps(HLINEAPP app, uint32_t device, uint32_t version, uint32_t extVersion, LINEDEVCAPS* caps)
{
    return Call<PFN_lineGetDevCaps>(E_lineGetDevCaps, app, device, version, extVersion, caps);
}
int32_t lineGetAddressStatus(HLINE line, uint32_t address, LINEADDRESSSTATUS* status)
{
    return Call<PFN_lineGetAddressStatus>(E_lineGetAddressStatus, line, address, status);
}
int32_t lineGetID(HLINE line, uint32_t address, HCALL call, uint32_t select, LINEVARSTRING* id,
                  const char* deviceClass)
{
    return Call<PFN_lineGetID>(E_lineGetID, line, address, call, select, id, deviceClass);
}
int32_t lineOpen(HLINEAPP app, uint32_t device, HLINE* line, uint32_t version, uint32_t extVersion,
                 uintptr_t instance, uint32_t privileges, uint32_t mediaModes, const void* callParams)
{
    return Call<PFN_lineOpen>(E_lineOpen, app, device, line, version, extVersion, instance, privileges, mediaModes,
                              callParams);
}
int32_t lineClose(HLINE line)
{
    return Call<PFN_lineClose>(E_lineClose, line);
}
int32_t lineMakeCall(HLINE line, HCALL* call, const char* destination, uint32_t countryCode, const void* callParams)
{
    return Call<PFN_lineMakeCall>(E_lineMakeCall, line, call, destination, countryCode, callParams);
}
int32_t lineAnswer(HCALL call, const char* userInfo, uint32_t size)
{
    return Call<PFN_lineAnswer>(E_lineAnswer, call, userInfo, size);
}
int32_t lineDrop(HCALL call, const char* userInfo, uint32_t size)
{
    return Call<PFN_lineDrop>(E_lineDrop, call, userInfo, size);
}
int32_t lineRegisterRequestRecipient(HLINEAPP app, uint32_t instance, uint32_t requestMode, uint32_t enable)
{
    return Call<PFN_lineRegisterRequestRecipient>(E_lineRegisterRequestRecipient, app, instance, requestMode,
                                                  enable);
}

} // namespace kvn::mdmtst
