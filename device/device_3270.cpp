/*
 * Drives a 3270 adapter card of one of five kinds through the requests of a kernel driver. Init
 * opens the driver once for the process and lists the PCI cards, SetConfig picks the kind and
 * addresses, and Open maps ports and memory and starts the card; Read and Write refuse to work
 * before that. Read reports a changed cursor as four bytes, while GetAdapterAddresses hands out
 * the mapped screen memory; Write sends scan codes one at a time. The driver state is shared under
 * g_adapterLock, and m_lock keeps Read, Write and Close of one device apart. Close takes m_lock
 * first, then g_adapterLock.
 */
#include "device/device_3270.h"

#include "log/trace.h"
#include "platform/sys_error.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace dv = kvn::dev3270;

namespace {

constexpr const char* kDeviceName = "\\\\.\\kv3270d1";
// Marks a port handle that is not mapped; for the memory mapping 0 plays that part.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kWindowLength = 8192;
constexpr int kPciTableSize = 16;
// Bounds the waiting loops by reads, not by time: with sleeps of 5 or 10 ms between them a card
// that never answers holds its caller for about 5 or 10 seconds.
constexpr int kPollLimit = 1000;
// The IRMA RAM holds 16 KiB; its last word is the checksum.
constexpr uint32_t kIrmaRamSize = 0x4000;
// This is 0x4000 - 2, the last even address of the RAM, and so also the largest microcode size
// that leaves the checksum word free.
constexpr uint32_t kIrmaChecksumAddress = 16382;
constexpr int kDriverVersion = 2;
// Written at the end of the screen window before the card is started.
constexpr uint8_t kStartBytes[4] = {14, 10, 11, 0};
// The four bytes land at 8176 to 8179, inside the second half of the 8192-byte window, so any
// clearing of that half has to come first.
constexpr uint32_t kStartOffset = 8176;

// Process-wide: the driver handle (here: the driver is open), the PCI table
// and the adapter lock.
bool g_bDriverOpen = false;
// The entries start at -1 and not at the default 0, because SetConfig takes anything but -1 for a
// detected card.
std::array<int32_t, kPciTableSize> g_pciDevices = [] {
    std::array<int32_t, kPciTableSize> t;
    t.fill(-1);
    return t;
}();
std::mutex g_adapterLock;

const char* CardName(int kind)
{
    switch (kind) {
    case CARD_QEL_ISA: return "QEL_ISA";
    case CARD_ATTACHMATE_ISA: return "ATTACHMATE_ISA";
    case CARD_IRMA_PCI: return "IRMA_PCI";
    case CARD_IRMA_ISA: return "IRMA_ISA";
    case CARD_IRMA_QEL: return "IRMA_QEL";
    default: return "UNKNOWN";
    }
}

// Puts together four bytes, lowest first: 10 01 02 03 (hex) gives 0x03020110. The top byte is cast
// before its shift because a promoted int would run into the sign bit from 0x80 on.
uint32_t Le32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

CDevice3270::CDevice3270() : CDevice(DEVICE_KIND_3270)
{
    m_nAuxiliary = 1;
    // The waits of this class all go through m_sleeper, so replacing this one function changes
    // them all at once.
    m_sleeper = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
}

CDevice3270::~CDevice3270()
{
    // Releases what an Open, even a failed one, left mapped. After an earlier Close the status is
    // closed and no request is sent again.
    Close();
}

// Takes digits and capital A to F and stops at the first other character: "D8000" gives 0xD8000,
// "0x280" gives 0 because of the x, and an empty text gives 0.
uint32_t CDevice3270::ParseHex(const std::string& text)
{
    uint32_t value = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            value = value * 16 + static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
    }
    return value;
}

// The index counts from 0 here, while SetConfig takes slot numbers from 1. An index out of range
// and a slot without a card both give -1.
int32_t CDevice3270::PciDevice(int index)
{
    return index >= 0 && index < kPciTableSize ? g_pciDevices[index] : -1;
}

void CDevice3270::ResetProcessStateForTest()
{
    // Closing the driver and clearing the flag together makes the next Init go through the whole
    // opening again instead of returning early.
    std::lock_guard guard(g_adapterLock);
    if (g_bDriverOpen && dv::Driver())
        dv::Driver()->Close();
    g_bDriverOpen = false;
    g_pciDevices.fill(-1);
}

void CDevice3270::Sleep(int ms)
{
    m_sleeper(std::chrono::milliseconds(ms));
}

void CDevice3270::DevicePause()
{
    Sleep(100);
}

// The one way to the driver's IoControl. A failure leaves its reason in m_nLastError and does not
// touch returned; success leaves m_nLastError as it was.
bool CDevice3270::Request(uint32_t code, std::initializer_list<uint32_t> input, uint8_t* output,
                          uint32_t outputSize, uint32_t* returned)
{
    dv::IKv3270Driver* driver = dv::Driver();
    uint32_t got = 0;
    // This value stands when the tests below stop before IoControl, because there is no driver
    // object or Init has not opened it.
    int error = kvn::kErrInvalidHandle;
    if (!driver || !g_bDriverOpen ||
        !driver->IoControl(code, std::span<const uint32_t>(input.begin(), input.size()), output, outputSize,
                           &got, &error)) {
        m_nLastError = error;
        return false;
    }
    if (returned)
        *returned = got;
    return true;
}

bool CDevice3270::RequestWord(uint32_t code, std::initializer_list<uint32_t> input, uint32_t* value,
                              uint32_t* returned)
{
    // Bytes that the driver does not fill read as 0, so a caller that must tell an empty answer
    // from a zero word asks for returned as well. On failure value keeps what it held.
    uint8_t out[4] = {};
    if (!Request(code, input, out, sizeof out, returned))
        return false;
    *value = Le32(out);
    return true;
}

uint8_t* CDevice3270::Memory() const
{
    // m_nVirtualMemory is the driver's number for the mapping, not a pointer. It is resolved anew
    // on each call, and the result is null when nothing is mapped.
    return m_nVirtualMemory && dv::Driver() ? dv::Driver()->Resolve(m_nVirtualMemory) : nullptr;
}

uint8_t* CDevice3270::Registers() const
{
    // On a PCI card m_nPortHandle numbers a mapping of the registers in memory, which is why it
    // can be resolved; the other kinds pass it to the port requests as a handle.
    return m_nPortHandle != kNone && dv::Driver() ? dv::Driver()->Resolve(m_nPortHandle) : nullptr;
}

bool CDevice3270::ReadReg(int reg, uint8_t* value)
{
    // Registers of a PCI card are read straight from mapped memory, those of the other kinds by a
    // driver request. Callers need not care which, but on failure value is left unset by both
    // paths.
    if (eCardType == CARD_IRMA_PCI) {
        uint8_t* regs = Registers();
        if (!regs) {
            m_nLastError = kvn::kErrInvalidHandle;
            return false;
        }
        *value = regs[reg];
        return true;
    }
    uint8_t out[2] = {};
    if (!Request(dv::IOCTL_READ_PORT_UCHAR, {m_nPortHandle, static_cast<uint32_t>(reg)}, out, 1))
        return false;
    *value = out[0];
    return true;
}

bool CDevice3270::WriteReg(int reg, uint8_t value)
{
    if (eCardType == CARD_IRMA_PCI) {
        uint8_t* regs = Registers();
        if (!regs) {
            m_nLastError = kvn::kErrInvalidHandle;
            return false;
        }
        regs[reg] = value;
        return true;
    }
    uint8_t unused[4];
    return Request(dv::IOCTL_WRITE_PORT_UCHAR, {m_nPortHandle, static_cast<uint32_t>(reg), value}, unused,
                   sizeof unused);
}

// Register pairs hold the low byte first: 0x7F at offset and 0x07 at offset + 1 give 0x077F.
bool CDevice3270::ReadReg16(int offset, uint16_t* value)
{
    if (eCardType == CARD_IRMA_PCI) {
        uint8_t* regs = Registers();
        if (!regs) {
            m_nLastError = kvn::kErrInvalidHandle;
            return false;
        }
        *value = static_cast<uint16_t>(regs[offset] | regs[offset + 1] << 8);
        return true;
    }
    uint8_t out[2] = {};
    if (!Request(dv::IOCTL_READ_PORT_USHORT, {m_nPortHandle, static_cast<uint32_t>(offset)}, out, 2))
        return false;
    *value = static_cast<uint16_t>(out[0] | out[1] << 8);
    return true;
}

// Neither this nor WriteReg32 has a branch for mapped registers: the 32-bit accesses serve the
// IRMA commands, which are not issued for CARD_IRMA_PCI.
bool CDevice3270::ReadReg32(int offset, uint32_t* value)
{
    return RequestWord(dv::IOCTL_READ_PORT_ULONG, {m_nPortHandle, static_cast<uint32_t>(offset)}, value);
}

bool CDevice3270::WriteReg32(int offset, uint32_t value)
{
    uint8_t unused[80];
    return Request(dv::IOCTL_WRITE_PORT_ULONG, {m_nPortHandle, static_cast<uint32_t>(offset), value}, unused,
                   sizeof unused);
}

bool CDevice3270::Init()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::Init");
    // Held to the end, so that two devices starting together cannot both open the driver or fill
    // the PCI table at once.
    std::lock_guard guard(g_adapterLock);
    if (g_bDriverOpen)
        return true;
    dv::IKv3270Driver* driver = dv::Driver();
    const int openError = driver ? driver->Open(kDeviceName) : kvn::kErrFileNotFound;
    if (openError != 0) {
        m_nLastError = openError;
        KVN_LOG(LOG_ERROR, "Failed to open Kv3270 device. Error: %d", m_nLastError.load());
        return false;
    }
    g_bDriverOpen = true;
    KVN_LOG(LOG_STATE, "Successfully opened Kv3270 device");
    // Undoes the opening, so that a later Init starts afresh. It does not set m_nLastError, which
    // must hold the reason before this is called.
    auto fail = [&] {
        driver->Close();
        g_bDriverOpen = false;
        return false;
    };
    uint32_t version = 0;
    if (!RequestWord(dv::IOCTL_GET_VERSION, {}, &version)) {
        KVN_LOG(LOG_ERROR, "Failed to send IOCTL_GET_VERSION request. Error: %d", m_nLastError.load());
        return fail();
    }
    KVN_LOG(LOG_STATE, "Detected Kv3270 device version number: %d", static_cast<int>(version));
    if (version != kDriverVersion) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        KVN_LOG(LOG_ERROR, "Invalid device version. Kv3270.sys Version 2 is required for this release. Error: %d",
                m_nLastError.load());
        return fail();
    }
    uint32_t accepted = 0;
    // The driver answers this request with a number too, and it must match the version just as the
    // first one did.
    if (!RequestWord(dv::IOCTL_INITIALIZE, {}, &accepted)) {
        KVN_LOG(LOG_ERROR, "Failed to send IOCTL_INITIALIZE request. Error: %d", m_nLastError.load());
        return fail();
    }
    if (accepted != kDriverVersion) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        KVN_LOG(LOG_ERROR, "Invalid device version. Kv3270.sys Version 2 is required for this release. Error: %d",
                m_nLastError.load());
        return fail();
    }
    g_pciDevices.fill(-1);
    // The inquiry walks a chain: each request passes the previous device number, starting from 0,
    // and an answer of zero bytes ends the list. Cards therefore fill the table from entry 0
    // without gaps, 16 at most.
    uint32_t previous = 0;
    int found = 0;
    for (int i = 0; i < kPciTableSize; ++i) {
        uint32_t next = 0;
        uint32_t returned = 0;
        if (!RequestWord(dv::IOCTL_PCI_INQUIRY, {previous}, &next, &returned)) {
            m_nLastError = KV_DEVICE_SYSTEM_ERROR;
            KVN_LOG(LOG_ERROR, "Kv3270 PCI slot inquiry failed. Error: %d", m_nLastError.load());
            return fail();
        }
        if (returned == 0)
            break;
        g_pciDevices[found++] = static_cast<int32_t>(next);
        KVN_LOG(LOG_STATE, "3270 PCI device detected: %x ", next);
        previous = next;
    }
    KVN_LOG(LOG_STATE, "Total 3270 PCI devices detected: %d ", found);
    return true;
}

bool CDevice3270::SetConfig(int configuredKind, uint32_t pciIndex, int model)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::SetConfig");
    KVN_LOG(LOG_STATE, "eCardType: %d dwPciSlot: %d nModel: %d", configuredKind, static_cast<int>(pciIndex), model);
    // Close chooses its release requests by eCardType and the stored handles, so the configuration
    // must not change under an open device.
    if (m_eStatus == DEVICE_STATUS_OPEN) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        KVN_LOG(LOG_ERROR, "3270 PCI device is already open. m_nLastError: %d", m_nLastError.load());
        return false;
    }
    if (configuredKind != 8) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        KVN_LOG(LOG_ERROR, "Invalid 3270 PCI device type. m_nLastError: %d", m_nLastError.load());
        return false;
    }
    // Zero must be refused before the subtraction below, where the unsigned index would wrap
    // around. Slot 1 is table entry 0 and slot 16 is entry 15.
    if (pciIndex == 0 || pciIndex > kPciTableSize) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        KVN_LOG(LOG_ERROR, "PCI slot number out of range. dwPciSlot: %d m_nLastError: %d",
                static_cast<int>(pciIndex), m_nLastError.load());
        return false;
    }
    // Before Init has run the whole table is -1, so a PCI card cannot be configured until the
    // driver has listed it.
    if (g_pciDevices[pciIndex - 1] == -1) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        KVN_LOG(LOG_ERROR, "PCI slot number does not correspond to detected PCI device. dwPciSlot: %d m_nLastError: %d",
                static_cast<int>(pciIndex), m_nLastError.load());
        return false;
    }
    eCardType = CARD_IRMA_PCI;
    m_nDeviceID = static_cast<uint32_t>(g_pciDevices[pciIndex - 1]);
    nModel = model;
    return true;
}

bool CDevice3270::SetConfig(int configuredKind, const std::string& memoryAddress,
                            const std::string& portAddress, int model)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::SetConfig");
    if (m_eStatus == DEVICE_STATUS_OPEN) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        return false;
    }
    if (configuredKind != 5 && configuredKind != 7) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return false;
    }
    eCardType = configuredKind == 5 ? CARD_QEL_ISA : CARD_ATTACHMATE_ISA;
    m_nMemoryAddress = ParseHex(memoryAddress);
    m_nPortAddress = ParseHex(portAddress);
    m_nMemoryLength = kWindowLength;
    m_nPortLength = 15;
    nModel = model;
    return true;
}

bool CDevice3270::SetConfig(int configuredKind, const std::string& memoryAddress,
                            const std::string& portAddress, bool qelMode, const std::string& microcodeFile,
                            int model)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::SetConfig");
    if (m_eStatus == DEVICE_STATUS_OPEN) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        return false;
    }
    if (configuredKind != 6) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return false;
    }
    // Configured kind 6 stands for one board used in two ways; qelMode decides whether Open drives
    // it by IRMA commands or through its QEL-compatible window.
    eCardType = qelMode ? CARD_IRMA_QEL : CARD_IRMA_ISA;
    m_nMemoryAddress = ParseHex(memoryAddress);
    m_nPortAddress = ParseHex(portAddress);
    m_nMemoryLength = kWindowLength;
    m_nPortLength = 32;
    // The name is just kept here. The file is read during Open, and then only if the driver asks
    // for a download, so a wrong name shows up late.
    m_strMicrocodeFile = microcodeFile;
    nModel = model;
    return true;
}

bool CDevice3270::Open()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::Open");
    if (m_eStatus == DEVICE_STATUS_OPEN)
        return true;
    if (InitializeBoard()) {
        m_eStatus = DEVICE_STATUS_OPEN;
        return true;
    }
    // Kept apart from closed because a set-up that failed halfway may have mapped ports or memory,
    // which Close releases for this status as well.
    m_eStatus = DEVICE_STATUS_OPEN_FAILED;
    return false;
}

bool CDevice3270::Close()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::Close");
    // The session's reader closes the device while its writer may still send.
    std::lock_guard device(m_lock);
    KVN_LOG(LOG_STATE, "m_eStatus: %d", m_eStatus.load());
    if (m_eStatus == DEVICE_STATUS_OPEN || m_eStatus == DEVICE_STATUS_OPEN_FAILED) {
        std::lock_guard guard(g_adapterLock);
        // A PCI card gives back its mappings in one request that needs all four numbers. The other
        // kinds release memory and each port range separately, skipping what was never mapped.
        if (eCardType == CARD_IRMA_PCI) {
            Request(dv::IOCTL_RELEASE_PCI_MEMORY, {m_nDeviceID, m_nBAR0, m_nPortHandle, m_nVirtualMemory});
        } else {
            if (m_nVirtualMemory)
                Request(dv::IOCTL_RELEASE_MEMORY, {m_nVirtualMemory});
            if (m_nPortHandle != kNone)
                Request(dv::IOCTL_RELEASE_IO_PORT, {m_nPortHandle});
            // Until the QEL window is mapped both fields hold the IRMA window:
            // it is released once.
            if (eCardType == CARD_IRMA_QEL && m_nBAR0 != kNone && m_nBAR0 != m_nPortHandle)
                Request(dv::IOCTL_RELEASE_IO_PORT, {m_nBAR0});
        }
        // With the markers back in place Memory and Registers return null, and a second Close
        // finds nothing to release. Failed release requests do not keep the device from ending up
        // closed.
        m_nPortHandle = kNone;
        m_nBAR0 = kNone;
        m_nVirtualMemory = 0;
    }
    m_eStatus = DEVICE_STATUS_CLOSED;
    return true;
}

// Either pointer may be null when the caller does not want that value. The memory is null while
// nothing is mapped, and a pointer handed out earlier must not be used once Close has released the
// mapping.
void CDevice3270::GetAdapterAddresses(int* cardType, uint8_t** memory) const
{
    if (cardType)
        *cardType = eCardType;
    if (memory)
        *memory = Memory();
}

// ---- Board set-up ----

bool CDevice3270::InitializeBoard()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::Dv3270InitializeBoard");
    // Held through the whole start of the card, pauses and microcode download included, so cards
    // start one after another and Init or a releasing Close on another device waits meanwhile.
    std::lock_guard guard(g_adapterLock);
    const bool ok = InitializeBoardLocked();
    if (!ok)
        KVN_LOG(LOG_ERROR, "3270 adapter initialization failed. m_nLastError: %d", m_nLastError.load());
    return ok;
}

// failLine is a format string and must take the port first and the error number second.
bool CDevice3270::MapPorts(uint32_t port, uint32_t length, uint32_t* handle, const char* failLine)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::MapPorts");
    if (RequestWord(dv::IOCTL_MAP_USER_IO_PORT, {port, length}, handle))
        return true;
    KVN_LOG(LOG_ERROR, failLine, port, m_nLastError.load());
    return false;
}

// The caller holds g_adapterLock. A false return leaves the mappings made so far in the members;
// nothing is undone here, since Close does that.
bool CDevice3270::InitializeBoardLocked()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::Dv3270InitializeBoard");
    if (eCardType == CARD_IRMA_ISA || eCardType == CARD_IRMA_QEL) {
        if (!MapPorts(m_nPortAddress, 32, &m_nPortHandle,
                      "Failed to send IOCTL_MAP_USER_IO_PORT request, port=0x%x, errno=%d\n"))
            return false;
        // Both fields name the IRMA window for now. In QEL mode m_nPortHandle moves on to the
        // second window below and m_nBAR0 keeps this one for Close.
        m_nBAR0 = m_nPortHandle;
        // Packs the card kind into the top byte above the port address; port 0x280 fills the low
        // 24 bits with 0x000280.
        const uint32_t download = static_cast<uint32_t>(eCardType) << 24 | m_nPortAddress;
        uint32_t loaded = 0;
        if (!RequestWord(dv::IOCTL_IRMA_DOWNLOAD, {download}, &loaded)) {
            KVN_LOG(LOG_ERROR, "Failed to send IOCTL_IRMA_DOWNLOAD request, errno=%d\n", m_nLastError.load());
            return false;
        }
        // An answer of 255 skips the download. After any other answer the microcode is loaded from
        // the file and the driver is told so; the result of that last message is not looked at.
        if (loaded != 255) {
            if (!IrmaDownload()) {
                KVN_LOG(LOG_ERROR, "Failed to download IRMA3t Microcode File (IRMA3t.DNL).");
                return false;
            }
            uint32_t unused = 0;
            RequestWord(dv::IOCTL_IRMA_DOWNLOAD_DONE, {download}, &unused);
        }
        if (eCardType == CARD_IRMA_ISA) {
            if (!IrmaSetup())
                return false;
            if (!RequestWord(dv::IOCTL_MAP_USER_MEMORY, {m_nMemoryAddress, kWindowLength}, &m_nVirtualMemory)) {
                KVN_LOG(LOG_ERROR, "Failed to send IOCTL_MAP_USER_MEMORY request, memory=0x%x, errno=%d\n",
                        m_nMemoryAddress, m_nLastError.load());
                return false;
            }
            return true;
        }
        // The QEL-compatible window lies 0x50 above the IRMA ports.
        const uint32_t qelPort = m_nPortAddress + 0x50;
        // The window is known for four base addresses; 0x280, for example, puts it at 0x2D0.
        if (m_nPortAddress != 0x280 && m_nPortAddress != 0x680 && m_nPortAddress != 0xA80 &&
            m_nPortAddress != 0xE80) {
            m_nLastError = KV_DEVICE_INVALID_PARAMETER;
            return false;
        }
        // From here on register numbers mean those of the QEL window, because ReadReg and WriteReg
        // go by m_nPortHandle.
        if (!MapPorts(qelPort, 15, &m_nPortHandle,
                      "Failed to send IRMA/QEL_MODE IOCTL_MAP_USER_IO_PORT request, port=0x%x, errno=%d\n"))
            return false;
        return MapMemoryAndStart(true);
    }
    if (eCardType == CARD_QEL_ISA || eCardType == CARD_ATTACHMATE_ISA) {
        if (!MapPorts(m_nPortAddress, 15, &m_nPortHandle,
                      "Failed to send IOCTL_MAP_USER_IO_PORT request, port=0x%x, errno=%d\n"))
            return false;
        return MapMemoryAndStart(eCardType == CARD_QEL_ISA);
    }
    if (eCardType == CARD_IRMA_PCI)
        return InitializePci();
    m_nLastError = KV_DEVICE_INVALID_PARAMETER;
    return false;
}

bool CDevice3270::MapMemoryAndStart(bool clearSecondHalf)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::MapMemoryAndStart");
    // Programs the window address into the card. The result is ignored because mode 0 does not set
    // the start bit and so reports false for a card that is not running; the call at the end
    // decides.
    InitializeQEL(0);
    if (!RequestWord(dv::IOCTL_MAP_USER_MEMORY, {m_nMemoryAddress, kWindowLength}, &m_nVirtualMemory)) {
        KVN_LOG(LOG_ERROR, "Failed to send IOCTL_MAP_USER_MEMORY request, memory=0x%x, errno=%d\n",
                m_nMemoryAddress, m_nLastError.load());
        return false;
    }
    uint8_t* window = Memory();
    if (!window) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        return false;
    }
    // The clearing covers offsets 4096 to 8191 and must come before the start bytes at 8176, which
    // it would otherwise wipe out.
    if (clearSecondHalf)
        std::fill(window + kWindowLength / 2, window + kWindowLength, 0);
    std::copy(std::begin(kStartBytes), std::end(kStartBytes), window + kStartOffset);
    return InitializeQEL(1);
}

bool CDevice3270::InitializePci()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::InitializePci");
    KVN_LOG(LOG_STATE, "Initializing Attachmate IRMA PCI adapter. m_nDeviceID: %x", m_nDeviceID);
    // Zeroed at the start so that the log lines after a failed or empty answer print defined
    // values.
    uint8_t out[2000] = {};
    uint32_t returned = 0;
    auto word = [&](int i) { return Le32(out + 4 * i); };
    if (!Request(dv::IOCTL_USE_PCI_SLOT, {m_nDeviceID, 0}, out, sizeof out, &returned)) {
        if (m_nLastError == kvn::kErrNoSystemResources)
            KVN_LOG(LOG_ERROR, "3270 DeviceIoControl IOCTL_USE_PCI_SLOT failed with STATUS_INSUFFICIENT_RESOURCES");
        else
            KVN_LOG(LOG_ERROR, "3270 DeviceIoControl IOCTL_USE_PCI_SLOT failed. m_nLastError: %d", m_nLastError.load());
        KVN_LOG(LOG_STATE, "myoutbuf: %x %x %x", word(1), word(2), word(3));
        return false;
    }
    if (returned == 0) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        KVN_LOG(LOG_ERROR, "3270 DeviceIoControl IOCTL_USE_PCI_SLOT returned zero 3270 PCI devices");
        KVN_LOG(LOG_STATE, "myoutbuf: %x %x %x %x", word(0), word(1), word(2), word(3));
        return false;
    }
    // The answer carries these three numbers in words 1 to 3. The set-up uses the last two for
    // registers and memory, and Close returns all three to the driver with the device number.
    m_nBAR0 = word(1);
    m_nPortHandle = word(2);
    m_nVirtualMemory = word(3);
    KVN_LOG(LOG_STATE, "m_nBAR0: %x m_nPortHandle: %x m_nVirtualMemory: %x", m_nBAR0, m_nPortHandle,
            m_nVirtualMemory);
    // As for the ISA cards, the outcome of mode 0 is not a verdict; it is logged and the set-up
    // goes on to the check of the mappings.
    const bool reset = InitializeQEL(0);
    KVN_LOG(LOG_STATE, "3270 PCI InitializeQEL(0) call returned: %d", reset ? 1 : 0);
    uint8_t* window = Memory();
    if (!window || !Registers()) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        return false;
    }
    std::copy(std::begin(kStartBytes), std::end(kStartBytes), window + kStartOffset);
    const bool started = InitializeQEL(1);
    KVN_LOG(LOG_STATE, "3270 PCI InitializeQEL(1) call returned: %d", started ? 1 : 0);
    return started;
}

// Mode 0 starts nothing, mode 1 starts a card whose bit 0 in register 4 is clear, and mode 2 stops
// and starts it whatever its state. The result is true when that bit is set at the end, so after
// mode 0 it tells whether the card was left running.
bool CDevice3270::InitializeQEL(int mode)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::InitializeQEL");
    uint8_t acr = 0;
    if (eCardType != CARD_IRMA_PCI) {
        // The card takes the window address in units of 4096 bytes: 0xD8000 becomes 0xD8. One byte
        // holds addresses up to 0xFF000. A PCI card skips this step.
        if (!WriteReg(7, static_cast<uint8_t>(m_nMemoryAddress / 4096)))
            return false;
        DevicePause();
    }
    if (!ReadReg(4, &acr))
        return false;
    // The mask clears bits 0 to 2 and keeps the rest: 0x0B becomes 0x08. Mode 2 does this even if
    // bits 1 and 2 are clear, which makes sure the start below sees bit 0 off.
    if (mode == 2 || (acr & 0x06))
        if (!WriteReg(4, acr & 0xF8))
            return false;
    DevicePause();
    uint8_t s = 0;
    if (!ReadReg(4, &s))
        return false;
    DevicePause();
    if (mode == 2 || (mode == 1 && !(s & 0x01))) {
        // The value for the screen model goes into register 6 before bit 0 of register 4 is set,
        // so the card does not start without it.
        if (!WriteReg(6, nModel == 2 ? 0x5B : 0x51))
            return false;
        DevicePause();
        if (!WriteReg(4, s | 0x01))
            return false;
    }
    DevicePause();
    uint8_t status = 0;
    if (!ReadReg(0, &status) || !WriteReg(0, status))
        return false;
    DevicePause();
    if (!ReadReg(4, &acr))
        return false;
    // All ones also has bit 0 set, but it is what a bus with no card behind it commonly reads, so
    // it counts as a failure.
    if (acr != 0xFF && (acr & 0x01))
        return true;
    m_nLastError = KV_DEVICE_SYSTEM_ERROR;
    return false;
}

// ---- IRMA ----

bool CDevice3270::LongCommand(uint32_t value)
{
    // The whole word goes to register 0 and its low byte again to register 11: 0xA400000A puts
    // 0x0A there. Bit 0x40 of register 15 is then polled until it clears, for about 10 seconds at
    // most.
    if (!WriteReg32(0, value) || !WriteReg(11, static_cast<uint8_t>(value & 0xFF)))
        return false;
    for (int i = 0; i < kPollLimit; ++i) {
        uint8_t done = 0;
        if (!ReadReg(15, &done))
            return false;
        if (!(done & 0x40))
            return true;
        Sleep(10);
    }
    return true; // after 1000 reads the command counts as done
}

// Sends a one-byte command the same way, the byte itself going to both registers. Unlike
// LongCommand it reports a card that stays busy, after about 5 seconds, as a timeout.
bool CDevice3270::ShortCommand(uint8_t value)
{
    if (!WriteReg(0, value) || !WriteReg(11, value))
        return false;
    for (int i = 0; i < kPollLimit; ++i) {
        uint8_t done = 0;
        if (!ReadReg(15, &done))
            return false;
        if (!(done & 0x40))
            return true;
        Sleep(5);
    }
    // A card that never finishes fails the request that used it.
    m_nLastError = KV_DEVICE_TIMEOUT;
    return false;
}

bool CDevice3270::IrmaSetup()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::IrmaSetup");
    uint32_t echo = 0;
    // The card has to return the same pattern at offset 4, which shows that commands and answers
    // get through before anything else is set up.
    if (!LongCommand(0x03020110) || !ReadReg32(4, &echo))
        return false;
    if (echo != 0x03020110) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        return false;
    }
    uint32_t a = 0;
    uint32_t b = 0;
    // The window address goes in first, in units of 4096 bytes as in InitializeQEL, then two
    // commands follow. Their answers must differ: a card that leaves offset 4 unchanged fails the
    // test below.
    if (!WriteReg(8, static_cast<uint8_t>(m_nMemoryAddress / 4096)) ||
        !LongCommand(nModel == 2 ? 0xA400000A : 0xAE00000A) || !ReadReg32(4, &a) || !LongCommand(15) ||
        !ReadReg32(4, &b))
        return false;
    if (a == b) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        return false;
    }
    return LongCommand(0xC8000003);
}

void CDevice3270::IrmaHalt()
{
    uint8_t v = 0;
    ReadReg(26, &v);
    // Clears bits 3 to 5 and leaves the others. The writes then build up in steps: a register
    // holding 0x01 gets 0x01, 0x41 and 0x49. Failures are not reported here; after a download the
    // check of the RAM stands in for that.
    v &= 0xC7;
    WriteReg(26, v);
    WriteReg(26, v | 0x40);
    WriteReg(26, v | 0x48);
}

// Writes one 16-bit word at an even address, second byte to register 27 and first to 28. Address
// 0x3FFE goes out as 0xFE and 0x3F. The write to register 30 comes last, once address and data are
// in place.
bool CDevice3270::IrmaRamLoad(uint32_t address, uint8_t first, uint8_t second)
{
    return WriteReg(24, static_cast<uint8_t>(address & 0xFE)) &&
           WriteReg(25, static_cast<uint8_t>(address >> 8)) && WriteReg(27, second) && WriteReg(28, first) &&
           WriteReg(30, 0);
}

// Reads the RAM back and adds its bytes modulo 65536, then adds the last word as a 16-bit number.
// The total must be 0x5043, which IrmaDownload arranges by its choice of that word.
bool CDevice3270::IrmaRamLrc()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::IRMARamLrc");
    uint8_t v = 0;
    if (!ReadReg(26, &v))
        return false;
    const uint8_t c = static_cast<uint8_t>((v & 0xC7) | 0x40);
    // Set the read address to 0.
    if (!WriteReg(26, c) || !WriteReg(26, c | 0x08) || !WriteReg(24, 0) || !WriteReg(25, 0) ||
        !WriteReg(26, c) || !WriteReg(26, c | 0x10))
        return false;
    uint16_t sum = 0;
    // No address is set inside the loop: it counts on the card to move on to the next word after
    // each pair of reads, so both registers must be read once per step and in this order.
    for (uint32_t address = 0; address < kIrmaChecksumAddress; address += 2) {
        uint8_t x = 0;
        uint8_t y = 0;
        if (!ReadReg(27, &x) || !ReadReg(28, &y))
            return false;
        sum = static_cast<uint16_t>(sum + x + y);
    }
    uint8_t f = 0;
    uint8_t g = 0;
    if (!ReadReg(27, &f) || !ReadReg(28, &g) || !WriteReg(26, c))
        return false;
    return ((f * 256 + g + sum) & 0xFFFF) == 0x5043;
}

// Loads the file, pads the RAM, reads it back for the check, and then patches a few words and
// releases the card. A missing, unreadable or overlong file is refused before the first register
// is written.
bool CDevice3270::IrmaDownload()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::IRMADownload");
    std::ifstream in(m_strMicrocodeFile, std::ios::binary);
    if (!in) {
        m_nLastError = kvn::kErrFileNotFound;
        return false;
    }
    std::vector<uint8_t> code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        return false;
    }
    // The last word of the RAM is the checksum: a longer file would overwrite
    // it and run past the RAM.
    if (code.size() > kIrmaChecksumAddress) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        KVN_LOG(LOG_ERROR, "IRMA microcode file is too long: %zu bytes, at most %u fit the adapter RAM",
                code.size(), kIrmaChecksumAddress);
        return false;
    }
    if (!WriteReg(25, 0) || !WriteReg(26, eCardType == CARD_IRMA_ISA ? 1 : 3))
        return false;
    IrmaHalt();
    uint32_t sum = 0;
    uint32_t address = 0;
    for (size_t i = 0; i + 1 < code.size(); i += 2, address += 2) {
        IrmaRamLoad(address, code[i], code[i + 1]);
        sum += code[i] + code[i + 1];
    }
    if (code.size() < 2) {
        IrmaRamLoad(0, 0, 0);
        address = 2;
    }
    // Writes the rest of the RAM too, since IrmaRamLrc adds up all of it and leftovers from before
    // would spoil the sum.
    for (; address < kIrmaRamSize; address += 2) {
        // The word is 0x5043 minus the byte sum. For a sum of 0x1234 that is 0x3E0F: 0x0F goes in
        // as the first byte and 0x3E as the second, which IrmaRamLrc reads back as 0x3E * 256 +
        // 0x0F and adds to 0x1234.
        if (address == kIrmaChecksumAddress)
            IrmaRamLoad(address, static_cast<uint8_t>((0x43 - sum) & 0xFF),
                        static_cast<uint8_t>(((0x5043 - sum) >> 8) & 0xFF));
        else
            IrmaRamLoad(address, 0, 0);
    }
    if (!IrmaRamLrc()) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        return false;
    }
    IrmaHalt();
    // These addresses lie inside the range that the checksum covers, so the words may be written
    // only after IrmaRamLrc has passed.
    const uint32_t tail[5][3] = {{16320, 7, 0}, {16336, 127, 0}, {16338, 7, 9}, {16340, 40, 192}, {16342, 39, 10}};
    for (const auto& t : tail)
        IrmaRamLoad(t[0], static_cast<uint8_t>(t[1]), static_cast<uint8_t>(t[2]));
    uint8_t v = 0;
    ReadReg(26, &v);
    // Keeps the other bits, clears 3 to 5 and sets bit 6. With the address registers back at 0 the
    // last write adds bit 5, one that IrmaHalt clears: 0x41 leads to 0x49 and then 0x69.
    v = static_cast<uint8_t>((v & 0xC7) | 0x40);
    WriteReg(26, v);
    v |= 0x08;
    WriteReg(24, 0);
    WriteReg(25, 0);
    WriteReg(26, v);
    WriteReg(26, v | 0x20);
    return true;
}

// ---- Polls and keystrokes ----

bool CDevice3270::ReadPortByte(uint8_t* changed)
{
    if (m_eStatus != DEVICE_STATUS_OPEN) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return false;
    }
    *changed = 0;
    if (eCardType == CARD_IRMA_ISA) {
        uint32_t s = 0;
        if (!ShortCommand(2) || !ReadReg32(4, &s))
            return false;
        // The IRMA card tells the change in its 32-bit status word; the branch for the other kinds
        // further down reads it from register 1 instead.
        if (s & 0x20000000)
            *changed = 1;
        return true;
    }
    uint8_t r = 0;
    if (!ReadReg(1, &r))
        return false;
    if (r & 0x40) {
        *changed = 1;
        // The bit is written back as 0, so the next poll does not report the same change again. If
        // that write fails the method returns false with changed already at 1, so the result has
        // to be looked at first.
        return WriteReg(1, r & ~0x40);
    }
    return true;
}

bool CDevice3270::CursorAddress(int* cursor)
{
    int value = 0;
    if (eCardType == CARD_IRMA_ISA) {
        uint32_t s = 0;
        if (!ShortCommand(2) || !ReadReg32(4, &s))
            return false;
        // The position sits in bits 8 to 23 of the status word, between the flag bits that
        // StatusPoll tests.
        value = static_cast<int>((s >> 8) & 0xFFFF);
    } else {
        uint16_t word = 0;
        if (!ReadReg16(2, &word))
            return false;
        value = word;
    }
    *cursor = value - 80 < 0 ? 0 : value - 80;
    return true;
}

bool CDevice3270::ReadPortStatus(int* cursor)
{
    if (m_eStatus != DEVICE_STATUS_OPEN) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return false;
    }
    return CursorAddress(cursor);
}

// Tells whether something changed since the last poll and keeps the new cursor in m_nCursor for
// Read. It does not wait for a change, and true with changed at false means a quiet card.
bool CDevice3270::StatusPoll(bool* changed)
{
    *changed = false;
    if (eCardType == CARD_IRMA_ISA) {
        uint32_t s = 0;
        if (!ShortCommand(2) || !ReadReg32(4, &s))
            return false;
        int cursor = static_cast<int>((s >> 8) & 0xFFFF) - 80;
        if (cursor < 0)
            cursor = 0;
        // Tests the bits on both sides of the cursor field. When one is set the card is sent a
        // command, and the cursor is compared only in that case.
        if (s & 0xFF0000FF) {
            if (!LongCommand(0xCB000003))
                return false;
            // Bit 0x02 counts as a change even with the cursor where it was; without that bit a
            // moved cursor is needed.
            if ((s & 0x02) || cursor != m_nCursor) {
                m_nCursor = cursor;
                *changed = true;
            }
        }
        return true;
    }
    // Up to five reads without a pause look for one of the bits in 0x34. Bit 0x40 ends the poll at
    // once with nothing changed.
    for (int i = 0; i < 5; ++i) {
        uint8_t s = 0;
        if (!ReadReg(0, &s))
            return false;
        if (s & 0x40)
            return true;
        if (s & 0x34) {
            // Only the bits handled here go back to the register: a status of 0x15 writes 0x14.
            if (!WriteReg(0, s & 0x34) || !CursorAddress(&m_nCursor))
                return false;
            *changed = true;
            return true;
        }
    }
    return true;
}

// Returns the cursor position and not screen data, lowest byte first: 1919 is 7F 07 00 00 in hex.
// The size must be exactly 4. With no change it returns 0 and KV_DEVICE_NO_DATA at once, so the
// caller has to repeat the call.
size_t CDevice3270::Read(void* buffer, size_t count)
{
    std::lock_guard guard(m_lock);
    if (m_eStatus != DEVICE_STATUS_OPEN) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return 0;
    }
    if (count != 4 || !buffer) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return 0;
    }
    bool changed = false;
    if (!StatusPoll(&changed))
        return 0;
    if (!changed) {
        m_nLastError = KV_DEVICE_NO_DATA;
        return 0;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const auto cursor = static_cast<uint32_t>(m_nCursor);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(cursor >> (8 * i));
    return 4;
}

size_t CDevice3270::Write(const void* buffer, size_t count)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::Write");
    // Held for the whole buffer, so the keys of one call are not mixed with those of another; a
    // Read or Close waits meanwhile, for seconds if the card does not respond.
    std::lock_guard guard(m_lock);
    if (m_eStatus != DEVICE_STATUS_OPEN) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return 0;
    }
    if (count == 0 || !buffer) {
        m_nLastError = KV_DEVICE_NO_DATA;
        return 0;
    }
    const auto* codes = static_cast<const uint8_t*>(buffer);
    for (size_t i = 0; i < count; ++i) {
        // Stops at the first key that fails and returns how many went out before it: a failure on
        // the third code returns 2, and on the first 0.
        if (!SendKey(codes[i])) {
            KVN_LOG(LOG_STATE, "Dv3270Sendkey returned false. m_nPortHandle: %d i: %d",
                    static_cast<int>(m_nPortHandle), static_cast<int>(i));
            return i;
        }
    }
    return count;
}

bool CDevice3270::SendKey(uint8_t scanCode)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDevice3270::Dv3270Sendkey");
    const int port = static_cast<int>(m_nPortHandle);
    // A scan code names the key typed, so its value stays out of the log.
    KVN_LOG(LOG_STATE, "cardtype: %d scan_code: %s porthandle: %d", eCardType, "char", port);
    KVN_LOG(LOG_STATE, "CardType is %s", CardName(eCardType));
    const bool irma = eCardType == CARD_IRMA_ISA || eCardType == CARD_IRMA_QEL;
    // A wait that runs out below clears this flag. The key that met it is lost, and the next key
    // restarts the card before it is sent.
    if (!m_bConnected) {
        KVN_LOG(LOG_STATE, "Reinitializing device. porthandle: %d", port);
        if (!(irma ? LongCommand(6) : InitializeQEL(2))) {
            KVN_LOG(LOG_TRACE, "Device reinitialization failed. Exiting. porthandle: %d", port);
            return false;
        }
        KVN_LOG(LOG_STATE, "Device reinitialization succeeded. porthandle: %d", port);
        m_bConnected = true;
    }
    if (eCardType == CARD_IRMA_ISA) {
        // Issues the same status command as ShortCommand(2), spelled out here because running out
        // of reads must also mark the card as not connected.
        if (!WriteReg(0, 2)) {
            KVN_LOG(LOG_STATE, "IRMA_CUT_STATUS write failed.");
            return false;
        }
        if (!WriteReg(11, 2)) {
            KVN_LOG(LOG_STATE, "IRMA_COMMAND_ACTION write failed.");
            return false;
        }
        int loops = 0;
        for (;; ++loops) {
            uint8_t done = 0;
            if (!ReadReg(15, &done)) {
                KVN_LOG(LOG_STATE, "IRMA_COMMAND_DONE write failed.");
                return false;
            }
            if (!(done & 0x40))
                break;
            if (loops + 1 >= kPollLimit) {
                KVN_LOG(LOG_STATE, "Device not connected. porthandle: %d", port);
                m_bConnected = false;
                return false;
            }
            Sleep(5);
        }
        KVN_LOG(LOG_STATE, "IRMA_COMMAND_ACTION completed in %d loop cycles", loops);
        // Reads the status word's low byte again and again, without a new command, until bit 0x20
        // says that the keyboard can take a key.
        for (loops = 0;; ++loops) {
            uint8_t status = 0;
            if (!ReadReg(4, &status)) {
                KVN_LOG(LOG_STATE, "IRMA_READ read failed.");
                return false;
            }
            if (status & 0x20)
                break;
            if (loops + 1 >= kPollLimit) {
                KVN_LOG(LOG_STATE, "Device not connected. porthandle: %d", port);
                m_bConnected = false;
                return false;
            }
            Sleep(10);
        }
        KVN_LOG(LOG_STATE, "MAINST_KEYBD_EMPTY condition after %d loop cycles", loops);
        KVN_LOG(LOG_STATE, "Writing scan code %s porthandle: %d", "char", port);
        // The scan code travels in the top byte over command 4: 0x1C becomes 0x1C000004.
        return LongCommand(static_cast<uint32_t>(scanCode) << 24 | 0x04);
    }
    uint8_t acr = 0;
    int loops = 0;
    // Bit 0x08 of register 4 is set with each key sent, at the end of this method, and the loop
    // waits for it to clear before the next scan code may overwrite register 5.
    for (;; ++loops) {
        if (!ReadReg(4, &acr)) {
            KVN_LOG(LOG_STATE, "QEL_ACR IOCTL_READ_PORT_UCHAR failed. CardType: %d", eCardType);
            return false;
        }
        if (!(acr & 0x08))
            break;
        if (loops + 1 >= kPollLimit) {
            KVN_LOG(LOG_STATE, "Device connection lost");
            m_bConnected = false;
            return false;
        }
        Sleep(10);
    }
    KVN_LOG(LOG_STATE, "Keyboard available after %d loop cycles", loops);
    // This register takes the code with its bits inverted: 0x1C is written as 0xE3. The cast drops
    // the upper bits that ~ sets after promotion to int.
    if (!WriteReg(5, static_cast<uint8_t>(~scanCode))) {
        KVN_LOG(LOG_STATE, "Scan code write failed. scan_code: %s", "char");
        return false;
    }
    // Announces the key once its code is in register 5; the other way round the card could pick up
    // the previous code. The value builds on the last reading of the register, so its other bits
    // stay as they were.
    if (!WriteReg(4, acr | 0x08)) {
        KVN_LOG(LOG_STATE, "QEL_ACR_KA IOCTL_WRITE_PORT_UCHAR write failed.");
        return false;
    }
    return true;
}
