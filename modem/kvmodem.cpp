/*
 * Drives modems through a telephony line library whose functions are looked up by name on first
 * use. Calls go through one binding table, and a function that cannot be bound answers with an
 * error code instead of crashing. Start with ModemLineInitialize: it stores the application handle
 * and device count that later line calls read, and ModemShutdown clears them. Variable-sized
 * answers come back in blocks with a hidden header, which a shared query loop grows until the
 * answer fits. The modem list combines line capabilities with registry entries that map a modem's
 * name to its COM port.
 */
#include "modem/kvmodem.h"

#include "log/trace.h"
#include "platform/bytes.h"
#include "platform/key_store.h"
#include "platform/shared_library.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvn::modem {

namespace {

// Call returns this when the library or the entry is missing, so callers treat a missing library
// like any other failed line function.
constexpr int32_t kUnavailable = static_cast<int32_t>(LINEERR_OPERATIONUNAVAIL);
// Largest block a query loop asks for.
constexpr uint32_t kMaxBlock = 1u << 20;
constexpr uint32_t kBlockMagic = 0x4B564D42; // "KVMB"
// The header sits in front of the pointer callers hold: four bytes of length, then four of magic.
// Such a pointer must therefore never go to free() directly, only to ModemFreeBuffer.
constexpr size_t kBlockHeader = 8;           // length, magic

// ---- the binding of the line library ----

enum Entry {
    E_lineAnswer,
    E_lineClose,
    E_lineDeallocateCall,
    E_lineDrop,
    E_lineGetAddressCaps,
    E_lineGetAddressStatus,
    E_lineGetCallInfo,
    E_lineGetCallStatus,
    E_lineGetDevCaps,
    E_lineGetID,
    E_lineInitialize,
    E_lineMakeCall,
    E_lineNegotiateAPIVersion,
    E_lineOpen,
    E_lineShutdown,
    E_Count
};

constexpr const char* kEntryNames[E_Count] = {
    "lineAnswer",          "lineClose",           "lineDeallocateCall", "lineDrop",
    "lineGetAddressCaps",  "lineGetAddressStatus", "lineGetCallInfo",   "lineGetCallStatus",
    "lineGetDevCaps",      "lineGetID",           "lineInitialize",     "lineMakeCall",
    "lineNegotiateAPIVersion", "lineOpen",        "lineShutdown",
};

// The lock guards the other members. An entry's tried flag with a null address records a failed
// lookup, which is different from one not made yet.
struct Binding {
    std::mutex lock;
    bool loadTried = false;
    bool pathSet = false;
    std::string path;
    SharedLibrary library;
    bool tried[E_Count] = {};
    void* address[E_Count] = {};
};

Binding& B()
{
    // Built on first use, so the path can be set or an entry resolved during static initialisation
    // of other code.
    static Binding binding;
    return binding;
}

std::string OwnFolder()
{
    // dladdr finds the file that contains this very function, so the folder is that of the shared
    // object, not of the program that loaded it. For "/opt/app/libkvmodem.so" the result is
    // "/opt/app"; a bare file name gives ".".
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || !info.dli_fname)
        return ProgramFolder();
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

// The address of an entry; null when the library or the name is missing
// (remembered: later calls do not try again).
void* Resolve(Entry entry)
{
    KVN_TRACE(TRACE_MASK_MODEM, "TAPI32 stub");
    Binding& b = B();
    std::lock_guard guard(b.lock);
    if (b.tried[entry])
        return b.address[entry];
    // Set before the attempt, so a failure is remembered as well as a success.
    b.tried[entry] = true;
    // The library is opened once for all entries. After a failed load, each further entry skips
    // this part, finds the library closed and stays null.
    if (!b.loadTried) {
        b.loadTried = true;
        const std::string path = b.pathSet ? b.path : OwnFolder() + "/" + LibraryFileName("TAPI32.DLL");
        if (!b.library.Open(path))
            KVN_LOG(LOG_ERROR, "TAPI32.DLL failed to load: %s", b.library.Error().c_str());
    }
    if (b.library.IsOpen()) {
        b.address[entry] = b.library.Symbol(kEntryNames[entry]);
        if (!b.address[entry])
            KVN_LOG(LOG_ERROR, "TAPI32.DLL has no %s", kEntryNames[entry]);
    }
    return b.address[entry];
}

template <typename Pfn, typename... Args>
int32_t Call(Entry entry, Args... args)
{
    // Pfn must be the type that belongs to the entry, as the cast is unchecked. Resolve has
    // released the lock by the time fn runs, so a slow line function does not hold up other
    // threads, and a callback may call back into this library.
    auto fn = reinterpret_cast<Pfn>(Resolve(entry));
    return fn ? fn(args...) : kUnavailable;
}

// ---- process-wide state ----

struct State {
    std::atomic<HLINEAPP> app{0};
    std::atomic<uint32_t> numDevs{0};
    std::atomic<bool> initialised{false};
    std::atomic<bool> shuttingDown{false};
};

State& S()
{
    static State state;
    return state;
}

// A query loop: reads the block with the starting size, again with the
// needed size while it needs more than it has. Null (the block freed) when
// the line function fails.
template <typename Block, typename Fn>
Block* Query(Block* block, uint32_t startSize, Fn&& fn)
{
    KVN_TRACE(TRACE_MASK_MODEM, "ModemQuery");
    // The block must at least hold the fixed part of its type, because the size fields are read
    // from it afterwards.
    uint32_t size = std::max<uint32_t>(startSize, sizeof(Block));
    for (int round = 0; round < 8; ++round) {
        // Each round gets a cleared block with its total size set, which tells the line function
        // how much it may write. The pointer can change here, so the caller's old one is no longer
        // valid.
        block = static_cast<Block*>(ModemCheckAndReAllocBuf(block, size));
        if (!block)
            return nullptr;
        const int32_t rc = fn(block);
        if (rc != 0) {
            KVN_LOG(LOG_TRACE, "Line query failed, rc: %#x", static_cast<unsigned>(rc));
            ModemFreeBuffer(block);
            return nullptr;
        }
        // Success alone is not enough: a line function can return 0 with only part of the data and
        // report the larger size it needs.
        if (block->dwNeededSize <= block->dwTotalSize)
            return block;
        if (block->dwNeededSize > kMaxBlock)
            break;
        // With a start of 1264 and a needed size of 1500, the second round asks for 1500 and ends
        // once the needed size is no more than that. The limit of eight rounds stops a line
        // function whose demand keeps growing.
        size = block->dwNeededSize;
    }
    ModemFreeBuffer(block);
    return nullptr;
}

bool AllDigits(const std::string& text)
{
    // Empty text is refused explicitly, since all_of is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void CopyText(char* out, uint32_t size, const std::string& text)
{
    // Cuts text that is too long and leaves room for the terminator: 300 characters into a size of
    // 256 copy 255. The size must be at least 1, or the subtraction wraps.
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

// ---- blocks ----

void* ModemCheckAndReAllocBuf(void* block, uint32_t size)
{
    if (block) {
        uint8_t* base = static_cast<uint8_t*>(block) - kBlockHeader;
        uint32_t length = 0;
        std::memcpy(&length, base, 4);
        // The hidden length is the real capacity, while the total size inside the block may be
        // smaller after reuse. A block of 1500 asked for 1264 is kept, cleared over all 1500 bytes
        // and marked 1264.
        if (length >= size) {
            std::memset(block, 0, length);
            std::memcpy(block, &size, 4); // the total size
            return block;
        }
        // The old contents are not carried over, so a block that grows has to be filled again.
        ModemFreeBuffer(block);
    }
    if (size < 4)
        size = 4;
    auto* base = static_cast<uint8_t*>(std::calloc(1, kBlockHeader + size));
    if (!base)
        return nullptr;
    std::memcpy(base, &size, 4);
    std::memcpy(base + 4, &kBlockMagic, 4);
    // The size is written a second time at the start of the caller's part, where the line
    // structures keep their total size.
    std::memcpy(base + kBlockHeader, &size, 4);
    return base + kBlockHeader;
}

uint32_t ModemBufferLength(const void* block)
{
    if (!block)
        return 0;
    uint32_t length = 0;
    std::memcpy(&length, static_cast<const uint8_t*>(block) - kBlockHeader, 4);
    return length;
}

uint8_t ModemFreeBuffer(void* block)
{
    KVN_TRACE(TRACE_MASK_MODEM, "ModemFreeBuffer");
    if (!block)
        return 0;
    uint8_t* base = static_cast<uint8_t*>(block) - kBlockHeader;
    uint32_t magic = 0;
    std::memcpy(&magic, base + 4, 4);
    // A pointer without the mark is logged and left alone rather than passed to free(). The check
    // reads the eight bytes in front of the pointer, so these must be readable.
    if (magic != kBlockMagic) {
        KVN_LOG(LOG_ERROR, "ModemFreeBuffer: not a block of this library: 0x%p", block);
        return 0;
    }
    std::memset(base + 4, 0, 4);
    std::free(base);
    return 1;
}

void SetTelephonyLibraryPath(const char* path)
{
    Binding& b = B();
    std::lock_guard guard(b.lock);
    // Null goes back to the library beside this one. The path is read only at the first load
    // attempt, so it must be set before any line function is used.
    b.pathSet = path != nullptr;
    b.path = path ? path : "";
}

// ---- the exports ----

int32_t ModemVersion()
{
    return KVMODEM_VERSION;
}

CLogFile* ModemSetLog(CLogFile* log)
{
    // The log is shared by the whole library and is only borrowed here. The return value is the
    // log just set, not the previous one.
    s_pLogFile = log;
    return log;
}

int32_t ModemLineInitialize(LINECALLBACK callback, uint32_t* numDevs, const void* instance)
{
    KVN_TRACE(TRACE_MASK_MODEM, "ModemLineInitialize");
    if (numDevs)
        *numDevs = 0;
    State& s = S();
    if (s.initialised)
        return 0;
    HLINEAPP app = 0;
    uint32_t count = 0;
    const int32_t rc = Call<PFN_lineInitialize>(E_lineInitialize, &app, instance, callback,
                                                static_cast<const char*>(nullptr), &count);
    if (rc != 0)
        return rc;
    s.app = app;
    s.numDevs = count;
    if (numDevs)
        *numDevs = count;
    // Set last, so a thread that sees the flag also finds the handle and the count in place.
    s.initialised = true;
    return 0;
}

uint8_t ModemShutdown()
{
    KVN_TRACE(TRACE_MASK_MODEM, "ModemShutdown");
    State& s = S();
    if (!s.initialised || s.app == 0)
        return 1;
    bool expected = false;
    // Only one thread carries out the shutdown. A second one arriving meanwhile returns at once,
    // without waiting for the first to finish.
    if (!s.shuttingDown.compare_exchange_strong(expected, true))
        return 1;
    // Retries every 10 ms, up to 100 times, so it can block the caller for about a second. The
    // state is cleared afterwards even if no attempt succeeded.
    for (int tries = 0; tries < 100; ++tries) {
        const int32_t rc = Call<PFN_lineShutdown>(E_lineShutdown, s.app.load());
        if (rc == 0)
            break;
        KVN_LOG(LOG_TRACE, "lineShutdown failed, rc: %#x", static_cast<unsigned>(rc));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.app = 0;
    s.numDevs = 0;
    s.initialised = false;
    s.shuttingDown = false;
    return 1;
}

LINEDEVCAPS* ModemLineGetDevCaps(LINEDEVCAPS* block, uint32_t device, uint32_t* version)
{
    uint32_t negotiated = 0;
    const int32_t rc = Call<PFN_lineNegotiateAPIVersion>(E_lineNegotiateAPIVersion, S().app.load(), device,
                                                         LINE_API_VERSION_1_4, LINE_API_VERSION_1_4, &negotiated,
                                                         static_cast<void*>(nullptr));
    if (rc != 0) {
        // The block given belongs to this function from the call on: it is reused, replaced or
        // freed. Callers must go on with the returned pointer only, and null means that nothing is
        // left to free.
        ModemFreeBuffer(block);
        return nullptr;
    }
    if (version)
        *version = negotiated;
    // The version is negotiated anew for each device, since the capabilities must be asked for
    // with the version agreed for that device.
    return Query(block, kDevCapsSize, [&](LINEDEVCAPS* caps) {
        return Call<PFN_lineGetDevCaps>(E_lineGetDevCaps, S().app.load(), device, negotiated, 0u, caps);
    });
}

LINEADDRESSCAPS* ModemLineGetAddressCaps(LINEADDRESSCAPS* block, uint32_t device, uint32_t address, uint32_t version,
                                         uint32_t extVersion)
{
    return Query(block, kAddressCapsSize, [&](LINEADDRESSCAPS* caps) {
        return Call<PFN_lineGetAddressCaps>(E_lineGetAddressCaps, S().app.load(), device, address, version,
                                            extVersion, caps);
    });
}

LINECALLSTATUS* ModemLineGetCallStatus(LINECALLSTATUS* block, HCALL call)
{
    return Query(block, kCallStatusSize, [&](LINECALLSTATUS* status) {
        return Call<PFN_lineGetCallStatus>(E_lineGetCallStatus, call, status);
    });
}

LINECALLINFO* ModemLineGetCallInfo(HCALL call)
{
    return Query(static_cast<LINECALLINFO*>(nullptr), kCallInfoSize, [&](LINECALLINFO* info) {
        return Call<PFN_lineGetCallInfo>(E_lineGetCallInfo, call, info);
    });
}

LINEVARSTRING* ModemLineGetCallID(HCALL call)
{
    return Query(static_cast<LINEVARSTRING*>(nullptr), kCallIdSize, [&](LINEVARSTRING* id) {
        // The call handle selects the object here, so line and address are left at 0.
        return Call<PFN_lineGetID>(E_lineGetID, HLINE{0}, 0u, call, LINECALLSELECT_CALL, id,
                                   LINE_DEVICE_CLASS_DATAMODEM);
    });
}

int CallIdDescriptor(const LINEVARSTRING* id)
{
    // The descriptor must lie behind the fixed part and inside the block. The 64-bit sum keeps an
    // offset such as 0xFFFFFFFE from wrapping round to a small number and passing.
    if (!id || id->dwStringSize < 4 || id->dwStringOffset < sizeof(LINEVARSTRING) ||
        id->dwStringOffset + 4ull > id->dwTotalSize)
        return -1;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(id) + id->dwStringOffset;
    kvn::ByteReader reader(std::span<const uint8_t>(p, 4));
    const uint32_t value = reader.u32le();
    // Values beyond the int range, such as 0xFFFFFFFF, become -1 instead of some negative
    // descriptor.
    return value > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int>(value);
}

uint8_t* ModemCreateCallParams(uint8_t* block, const char* origin)
{
    const std::string text = origin ? origin : "";
    // Counts the terminator: origin "555" gives 4, and a null origin gives 1, a lone terminator.
    const uint32_t textSize = static_cast<uint32_t>(text.size() + 1);
    const uint32_t total = LINECALLPARAMS_FIXED_SIZE + textSize;
    block = static_cast<uint8_t*>(ModemCheckAndReAllocBuf(block, total));
    if (!block)
        return nullptr;
    // The fields are written in the order of the line interface's call parameters, so none may be
    // moved or left out.
    kvn::ByteWriter w;
    w.u32le(total);                      // total size
    w.u32le(LINEBEARERMODE_VOICE);       // bearer mode
    w.u32le(0);                          // minimum rate
    w.u32le(0);                          // maximum rate
    w.u32le(LINEMEDIAMODE_DATAMODEM);    // media mode
    w.u32le(LINECALLPARAMFLAGS_IDLE);    // call parameter flags
    w.u32le(LINEADDRESSMODE_ADDRESSID);  // address mode
    w.u32le(0);                          // address id
    for (int i = 0; i < 4; ++i)
        w.u32le(0);                      // dialling parameters
    w.u32le(textSize);                   // originating address size
    w.u32le(LINECALLPARAMS_FIXED_SIZE);  // its offset
    // Pads up to the offset announced above, where the text must start. This needs a fixed size
    // that is a multiple of 4; otherwise the text would shift and the copy would run past the
    // block.
    while (w.size() < LINECALLPARAMS_FIXED_SIZE)
        w.u32le(0);                      // the other parts: none
    w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.c_str()), textSize));
    std::memcpy(block, w.data().data(), w.size());
    return block;
}

int32_t ModemLineOpen(uint32_t device, HLINE* line, uint32_t version, uint32_t privileges, uint32_t mediaModes)
{
    return Call<PFN_lineOpen>(E_lineOpen, S().app.load(), device, line, version, 0u, uintptr_t{0}, privileges,
                              mediaModes, static_cast<const void*>(nullptr));
}

int32_t ModemLineMakeCall(HLINE line, HCALL* call, const char* destination, const uint8_t* params)
{
    // In the line interface a positive result of this call, as of answer and drop, is the number
    // of a request that completes later, and a negative one is an error. Both are passed on
    // unchanged, so testing for 0 does not tell success.
    return Call<PFN_lineMakeCall>(E_lineMakeCall, line, call, destination, 0u, static_cast<const void*>(params));
}

int32_t ModemLineAnswer(HCALL call)
{
    return Call<PFN_lineAnswer>(E_lineAnswer, call, static_cast<const char*>(nullptr), 0u);
}

int32_t ModemLineDrop(HCALL call, const char* userData, uint32_t size)
{
    return Call<PFN_lineDrop>(E_lineDrop, call, userData, size);
}

uint8_t ModemHangupCall(uint32_t, uint32_t, HLINE line, HCALL call)
{
    // The call handle is given up before its line is closed. Handles of 0 are skipped, so a
    // connection that was only half set up can be passed, and the results of both functions are
    // ignored.
    if (call)
        Call<PFN_lineDeallocateCall>(E_lineDeallocateCall, call);
    if (line)
        Call<PFN_lineClose>(E_lineClose, line);
    return 1;
}

uint8_t ModemVerifyUsableLine(uint32_t device, uint32_t version, const LINEDEVCAPS* caps)
{
    KVN_TRACE(TRACE_MASK_MODEM, "ModemVerifyUsableLine");
    // The cheap checks on the capabilities come first, so unsuitable devices are never opened.
    if (!caps || !(caps->dwBearerModes & LINEBEARERMODE_VOICE) || !(caps->dwMediaModes & LINEMEDIAMODE_DATAMODEM) ||
        !(caps->dwLineFeatures & LINEFEATURE_MAKECALL))
        return 0;
    HLINE line = 0;
    // Opened without privileges over calls, just to query it. Every path after this one has to
    // reach the close below.
    if (ModemLineOpen(device, &line, version, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_DATAMODEM) != 0)
        return 0;
    bool usable = false;
    LINEADDRESSSTATUS* status = Query(static_cast<LINEADDRESSSTATUS*>(nullptr), kAddressStatusSize,
                                      [&](LINEADDRESSSTATUS* block) {
                                          return Call<PFN_lineGetAddressStatus>(E_lineGetAddressStatus, line, 0u,
                                                                                block);
                                      });
    if (status && (status->dwAddressFeatures & LINEADDRFEATURE_MAKECALL)) {
        LINEVARSTRING* id = Query(static_cast<LINEVARSTRING*>(nullptr), kLineIdSize, [&](LINEVARSTRING* block) {
            return Call<PFN_lineGetID>(E_lineGetID, line, 0u, HCALL{0}, LINECALLSELECT_LINE, block,
                                       LINE_DEVICE_CLASS_DATAMODEM);
        });
        // Being able to get the data modem's identifier is the test; its contents are not looked
        // at.
        usable = id != nullptr;
        ModemFreeBuffer(id);
    }
    ModemFreeBuffer(status);
    Call<PFN_lineClose>(E_lineClose, line);
    return usable ? 1 : 0;
}

uint32_t ModemGetComPortNumberFromRegistry(uint32_t device, char* name, char* port)
{
    KVN_TRACE(TRACE_MASK_MODEM, "ModemGetComPortNumberFromRegistry");
    if (!name || !port)
        return 0;
    port[0] = '\0';
    const KeyStore& store = KeyStore::Instance();
    constexpr KeyRoot root = KeyRoot::Machine;
    // Both texts are also outputs: name must have room for KVMODEM_NAME_SIZE bytes and port for
    // KVMODEM_PORT_SIZE. The name is read before it is overwritten further down.
    const std::string wanted(name, ::strnlen(name, KVMODEM_NAME_SIZE - 1));
    std::vector<std::string> values;
    if (!store.EnumValues(root, "system\\currentcontrolset\\services\\modem\\enum", values))
        return 0;
    std::string foundName, foundPort;
    for (const std::string& value : values) {
        if (!AllDigits(value))
            continue;
        std::string instance, driver, friendly, attached;
        // Each lookup supplies the key of the next: the numbered value names a device instance,
        // its Driver names a class key, and that key holds the friendly name and the port. A modem
        // with a gap in this chain is skipped.
        if (!store.GetString(root, "system\\currentcontrolset\\services\\modem\\enum", value, instance) ||
            !store.GetString(root, "system\\currentcontrolset\\enum\\" + instance, "Driver", driver) ||
            !store.GetString(root, "system\\currentcontrolset\\Control\\Class\\" + driver, "FriendlyName", friendly))
            continue;
        // Case does not matter. The sizes are compared too because strcasecmp stops at a null
        // character inside a text.
        if (friendly.size() != wanted.size() || ::strcasecmp(friendly.c_str(), wanted.c_str()) != 0)
            continue;
        if (store.GetString(root, "system\\currentcontrolset\\Control\\Class\\" + driver, "AttachedTo", attached)) {
            foundName = friendly;
            foundPort = attached;
            KVN_LOG(LOG_TRACE, "Modem %s on port %s, device %u", friendly.c_str(), attached.c_str(), device);
            break;
        }
    }
    if (foundName.empty())
        return 0;
    // The caller's name takes on the registry's spelling, even if the port turns out not to be a
    // COM port and 0 is returned.
    CopyText(name, KVMODEM_NAME_SIZE, foundName);
    const bool comPrefix = foundPort.size() > 3 && (foundPort.compare(0, 3, "COM") == 0 ||
                                                    foundPort.compare(0, 3, "Com") == 0 ||
                                                    foundPort.compare(0, 3, "com") == 0);
    if (!comPrefix)
        return 0;
    // "COM12" gives 12. More than three characters are required above, so there is something after
    // the prefix to read.
    const int number = std::atoi(foundPort.c_str() + 3);
    CopyText(port, KVMODEM_PORT_SIZE, foundPort);
    return number > 0 ? static_cast<uint32_t>(number) : 0;
}

char** ModemGetModemList()
{
    KVN_TRACE(TRACE_MASK_MODEM, "ModemGetModemList");
    State& s = S();
    if (!s.initialised)
        return nullptr;
    std::vector<std::string> entries;
    entries.reserve(10);
    LINEDEVCAPS* caps = nullptr;
    const uint32_t count = s.numDevs;
    for (uint32_t device = 0; device < count; ++device) {
        uint32_t version = 0;
        // One block serves all devices. After a failure it is already freed and caps is null, so
        // the next device starts with a new one.
        caps = ModemLineGetDevCaps(caps, device, &version);
        if (!caps || !(caps->dwMediaModes & LINEMEDIAMODE_DATAMODEM))
            continue;
        std::string lineName;
        // Size and offset come from the line library, so they are checked against the block before
        // the name is read; a name that fails the check stays empty.
        if (caps->dwLineNameSize && caps->dwLineNameOffset >= sizeof(LINEDEVCAPS) &&
            uint64_t{caps->dwLineNameOffset} + caps->dwLineNameSize <= caps->dwTotalSize) {
            const char* text = reinterpret_cast<const char*>(caps) + caps->dwLineNameOffset;
            lineName.assign(text, ::strnlen(text, std::min<uint32_t>(caps->dwLineNameSize, KVMODEM_NAME_SIZE - 1)));
        }
        char name[KVMODEM_NAME_SIZE];
        char port[KVMODEM_PORT_SIZE];
        CopyText(name, sizeof name, lineName);
        port[0] = '\0';
        const uint32_t number = ModemGetComPortNumberFromRegistry(device, name, port);
        std::string entry = lineName;
        entry.push_back('\0');
        // The digits are added only if the registry's spelling equals the line name exactly.
        // "Modem A" on COM3 becomes "Modem A", a null, "3", a null: 10 bytes. Without a port the
        // digits part is empty.
        if (number != 0 && lineName == name && std::strlen(port) >= 4)
            entry += port + 3;
        entry.push_back('\0');
        entries.push_back(std::move(entry));
    }
    ModemFreeBuffer(caps);
    // The extra zeroed element ends the list, so no modems give an empty list, while null means
    // not initialised or out of memory. Skipped devices leave no gap, so a position in the list is
    // not a device number.
    auto** list = static_cast<char**>(std::calloc(entries.size() + 1, sizeof(char*)));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < entries.size(); ++i) {
        list[i] = static_cast<char*>(std::malloc(entries[i].size()));
        if (!list[i]) {
            for (size_t j = 0; j < i; ++j)
                std::free(list[j]);
            std::free(list);
            return nullptr;
        }
        // Copied by size, not as a C string, which would stop at the null between name and digits.
        std::memcpy(list[i], entries[i].data(), entries[i].size());
    }
    return list;
}

} // namespace kvn::modem
