/*
 * Answers a card driver's control requests from memory, for a register block of 15 bytes, one of
 * 32 bytes and a shared display window. IoControl is the driver's side: it logs the request,
 * applies any planned failure, then serves either a mapping request or a port access by handle and
 * offset. The other side changes what the card shows through calls such as WriteScreen, SetCursor
 * and RaiseChange, and reads back what was sent to it. The locking methods take m_lock themselves;
 * the helpers under IoControl rely on it being held already.
 */
#include "sim/sim_3270_card.h"

#include <algorithm>

namespace dv = kvn::dev3270;

namespace {

constexpr int kErrInvalidHandle = 6;
constexpr int kErrInvalidParameter = 87;

// Words the request did not supply read as 0, so a short request is handled as if padded with
// zeros.
uint32_t Word(std::span<const uint32_t> input, size_t i)
{
    return i < input.size() ? input[i] : 0;
}

// Stores the value low byte first and sets the returned count to the end of this word, so several
// words must be put in rising order. A word that does not fit is dropped whole: with 8 bytes of
// room, words 0 and 1 are stored, 2 and 3 are not, and the count stays 8.
void PutWord(uint8_t* out, uint32_t outSize, size_t index, uint32_t value, uint32_t* returned)
{
    if (out && (index + 1) * 4 <= outSize) {
        for (int i = 0; i < 4; ++i)
            out[index * 4 + i] = static_cast<uint8_t>(value >> (8 * i));
        *returned = static_cast<uint32_t>((index + 1) * 4);
    }
}

} // namespace

int CSim3270Card::Open(const std::string& name)
{
    std::lock_guard guard(m_lock);
    // A planned open error leaves the name, the open flag and the count as they were.
    if (m_nOpenError)
        return m_nOpenError;
    m_strOpenedName = name;
    m_bOpen = true;
    ++m_nOpens;
    // Bit 0x40 is what WriteQel sets once no change bit is left, so the card opens with no change
    // pending.
    m_qel[0] = 0x40;
    return 0;
}

void CSim3270Card::Close()
{
    std::lock_guard guard(m_lock);
    // Registers, handles and logs survive; only requests are refused from now on.
    m_bOpen = false;
}

// Holds one plan at a time: a new call replaces the old one, and a count of 0 cancels it.
void CSim3270Card::FailRequest(uint32_t code, int error, int times)
{
    std::lock_guard guard(m_lock);
    m_nFailCode = code;
    m_nFailError = error;
    m_nFailTimes = times;
}

bool CSim3270Card::Fail(uint32_t code, int* error)
{
    // Tested first, so requests to a closed card do not use up the planned failures.
    if (!m_bOpen) {
        *error = kErrInvalidHandle;
        return true;
    }
    if (m_nFailTimes > 0 && code == m_nFailCode) {
        --m_nFailTimes;
        *error = m_nFailError;
        return true;
    }
    return false;
}

// Finds the register block behind a port handle and the number of offsets it accepts. On an
// unknown handle it returns null and leaves the window value alone.
uint8_t* CSim3270Card::Block(uint32_t handle, int* window)
{
    if (std::find(m_qelHandles.begin(), m_qelHandles.end(), handle) != m_qelHandles.end()) {
        *window = 15;
        return m_qel.data();
    }
    if (std::find(m_irmaHandles.begin(), m_irmaHandles.end(), handle) != m_irmaHandles.end()) {
        *window = 32;
        return m_irma.data();
    }
    return nullptr;
}

bool CSim3270Card::IoControl(uint32_t code, std::span<const uint32_t> input, uint8_t* output,
                             uint32_t outputSize, uint32_t* bytesReturned, int* error)
{
    std::lock_guard guard(m_lock);
    *bytesReturned = 0;
    // Logged before any check, so refused requests appear in Requests too.
    m_requests.push_back({code, std::vector<uint32_t>(input.begin(), input.end())});
    if (Fail(code, error))
        return false;
    const uint32_t a = Word(input, 0);
    const uint32_t b = Word(input, 1);
    switch (code) {
    case dv::IOCTL_GET_VERSION:
        PutWord(output, outputSize, 0, m_nVersion, bytesReturned);
        return true;
    case dv::IOCTL_INITIALIZE:
        PutWord(output, outputSize, 0, m_nInitializeAnswer, bytesReturned);
        return true;
    case dv::IOCTL_PCI_INQUIRY: {
        // The next identifier after the one given (0 starts).
        auto it = a == 0 ? m_pciDevices.begin() : std::find(m_pciDevices.begin(), m_pciDevices.end(), a);
        if (a != 0 && it != m_pciDevices.end())
            ++it;
        // With devices A and B, 0 gives A, A gives B, and B gives success with no bytes, which
        // marks the end. An unknown identifier ends the same way.
        if (it != m_pciDevices.end())
            PutWord(output, outputSize, 0, *it, bytesReturned);
        return true;
    }
    case dv::IOCTL_USE_PCI_SLOT:
        // An unknown device is no error: the request succeeds and returns no bytes.
        if (std::find(m_pciDevices.begin(), m_pciDevices.end(), a) == m_pciDevices.end())
            return true;
        PutWord(output, outputSize, 0, 0, bytesReturned);
        PutWord(output, outputSize, 1, 0xFEB00000, bytesReturned);
        PutWord(output, outputSize, 2, kPciRegisterHandle, bytesReturned);
        PutWord(output, outputSize, 3, kWindowHandle, bytesReturned);
        // Two mappings are handed out at once, the registers and the window, and the PCI release
        // takes both back.
        m_nMapped += 2;
        return true;
    case dv::IOCTL_RELEASE_PCI_MEMORY:
        m_nMapped -= 2;
        return true;
    case dv::IOCTL_MAP_USER_MEMORY:
        if (b != kWindowSize) {
            *error = kErrInvalidParameter;
            return false;
        }
        ++m_nMapped;
        PutWord(output, outputSize, 0, kWindowHandle, bytesReturned);
        return true;
    case dv::IOCTL_MAP_USER_IO_PORT: {
        // The requested length selects the kind: 32 goes to m_irmaHandles, anything else to
        // m_qelHandles. Block later relies on that choice.
        const uint32_t handle = m_nNextHandle++;
        (b == 32 ? m_irmaHandles : m_qelHandles).push_back(handle);
        ++m_nMapped;
        PutWord(output, outputSize, 0, handle, bytesReturned);
        return true;
    }
    case dv::IOCTL_RELEASE_MEMORY:
        --m_nMapped;
        return true;
    case dv::IOCTL_RELEASE_IO_PORT:
        // A handle released twice is an error, as with the real driver.
        for (auto* handles : {&m_qelHandles, &m_irmaHandles}) {
            auto it = std::find(handles->begin(), handles->end(), a);
            if (it != handles->end()) {
                handles->erase(it);
                --m_nMapped;
                return true;
            }
        }
        *error = kErrInvalidHandle;
        return false;
    case dv::IOCTL_IRMA_DOWNLOAD:
        PutWord(output, outputSize, 0, m_nDownloadAnswer, bytesReturned);
        return true;
    case dv::IOCTL_IRMA_DOWNLOAD_DONE:
        // From here on the download request answers 255, whatever it answered before.
        m_nDownloadAnswer = 255;
        PutWord(output, outputSize, 0, 0, bytesReturned);
        return true;
    default:
        break;
    }
    int window = 0;
    uint8_t* block = Block(a, &window);
    // The access width decides how far an offset may go: in the 15-byte block a 4-byte access at
    // offset 11 ends at 15 and passes, one at 12 would end at 16 and is refused.
    const uint32_t width = code == dv::IOCTL_READ_PORT_USHORT ? 2
                           : code == dv::IOCTL_READ_PORT_ULONG || code == dv::IOCTL_WRITE_PORT_ULONG ? 4
                                                                                                     : 1;
    if (!block || b + width > static_cast<uint32_t>(window)) {
        *error = kErrInvalidParameter;
        return false;
    }
    const int reg = static_cast<int>(b);
    switch (code) {
    case dv::IOCTL_READ_PORT_UCHAR:
        if (output && outputSize >= 1) {
            // Single-byte reads pass through the register rules, which may compute a value or move
            // a pointer. Wider reads return the stored bytes as they are.
            output[0] = window == 15 ? ReadQel(reg) : ReadIrma(reg);
            *bytesReturned = 1;
        }
        return true;
    case dv::IOCTL_READ_PORT_USHORT:
        if (output && outputSize >= 2) {
            output[0] = block[reg];
            output[1] = block[reg + 1];
            *bytesReturned = 2;
        }
        return true;
    case dv::IOCTL_READ_PORT_ULONG:
        // The top byte is widened to unsigned first, because shifting a promoted int by 24 could
        // reach its sign bit.
        PutWord(output, outputSize, 0,
                block[reg] | block[reg + 1] << 8 | block[reg + 2] << 16 | static_cast<uint32_t>(block[reg + 3]) << 24,
                bytesReturned);
        return true;
    case dv::IOCTL_WRITE_PORT_UCHAR:
        // Only single-byte writes are logged here; the 4-byte write is found in the request log
        // alone.
        m_writes.push_back({window, reg, static_cast<uint8_t>(Word(input, 2))});
        if (window == 15)
            WriteQel(reg, static_cast<uint8_t>(Word(input, 2)));
        else
            WriteIrma(reg, static_cast<uint8_t>(Word(input, 2)));
        return true;
    case dv::IOCTL_WRITE_PORT_ULONG:
        // Stores without the register rules, so a value can be laid down in one go and no command
        // starts until a single-byte write triggers it.
        for (int i = 0; i < 4; ++i)
            block[reg + i] = static_cast<uint8_t>(Word(input, 2) >> (8 * i));
        return true;
    default:
        *error = kErrInvalidParameter;
        return false;
    }
}

// Returns the live memory, not a copy, so access through it goes past both the lock and the
// register rules. Port handles give null.
uint8_t* CSim3270Card::Resolve(uint32_t handle)
{
    if (handle == kWindowHandle)
        return m_window.data();
    if (handle == kPciRegisterHandle)
        return m_qel.data();
    return nullptr;
}

uint8_t CSim3270Card::ReadQel(int reg)
{
    // The busy bit is added to the answer only; the stored register does not change.
    if (reg == 4 && m_bKeyboardBusy)
        return m_qel[4] | 0x08;
    return m_qel[reg];
}

void CSim3270Card::WriteQel(int reg, uint8_t value)
{
    switch (reg) {
    case 0:
        // Acknowledges the change bits written.
        m_qel[0] = static_cast<uint8_t>(m_qel[0] & ~(value & 0x34));
        if (!(m_qel[0] & 0x34))
            m_qel[0] |= 0x40;
        return;
    case 4:
        m_qel[4] = value;
        // Bit 0x08 sends the key whose complement is in register 5, so 0x9F there records 0x60.
        // The code must be written before this bit. Clearing the bit at once tells a polling
        // driver that the key was taken; while busy is held, nothing is recorded.
        if ((value & 0x08) && !m_bKeyboardBusy) {
            m_scanCodes.push_back(static_cast<uint8_t>(~m_qel[5]));
            m_qel[4] = static_cast<uint8_t>(value & ~0x08);
        }
        return;
    default:
        m_qel[reg] = value;
    }
}

uint8_t CSim3270Card::ReadIrma(int reg)
{
    switch (reg) {
    case 4:
        return m_bKeyboardBusy ? 0x00 : 0x20;
    case 15:
        return 0x00;
    case 27:
    case 28: {
        // The mask needs kRamSize to be a power of two; it then wraps the pointer and makes it
        // even.
        const uint32_t address = m_nRamPointer & (kRamSize - 2);
        const uint8_t value = reg == 27 ? m_ram[address + 1] : m_ram[address];
        // Reading register 28 moves on to the next pair, so the odd byte in 27 has to be read
        // first.
        if (reg == 28)
            m_nRamPointer += 2;
        return value;
    }
    default:
        return m_irma[reg];
    }
}

void CSim3270Card::WriteIrma(int reg, uint8_t value)
{
    // Stored before the triggers are looked at. Registers 11, 30 and 26 act on values written
    // earlier, so addresses, data and command bytes must be in place first.
    m_irma[reg] = value;
    if (reg == 11) {
        IrmaCommand();
    } else if (reg == 30) {
        // Registers 24 and 25 hold the address, low byte first: 0x35 and 0x01 make 0x0135, which
        // the mask turns into 0x0134. The read pointer is not affected.
        const uint32_t address = (m_irma[24] | m_irma[25] << 8) & (kRamSize - 2);
        m_ram[address] = m_irma[28];
        m_ram[address + 1] = m_irma[27];
    } else if (reg == 26 && (value & 0x10)) {
        m_nRamPointer = (m_irma[24] | m_irma[25] << 8) & (kRamSize - 2);
    }
}

void CSim3270Card::IrmaCommand()
{
    const uint32_t command = m_irma[0] | m_irma[1] << 8 | m_irma[2] << 16 | static_cast<uint32_t>(m_irma[3]) << 24;
    // Starts from the old result, so a command without an answer writes the same bytes back.
    uint32_t result = m_irma[4] | m_irma[5] << 8 | m_irma[6] << 16 | static_cast<uint32_t>(m_irma[7]) << 24;
    switch (command & 0xFF) {
    case 0x10:
        result = command;
        break;
    case 0x0A:
    case 0x0F:
        result = 0x01000000 | m_nIrmaCounter++;
        break;
    case 0x02:
        // With the cursor at 0x50 and a change pending the result is 0x5002; a beep makes it
        // 0x20005002. Reporting clears the beep, while the change stays until command 0x03 arrives
        // with 0xCB in its top byte.
        result = static_cast<uint32_t>(m_nCursor) << 8 | (m_bIrmaChanged ? 0x02 : 0) |
                 (m_bIrmaBeep ? 0x20000000 : 0);
        m_bIrmaBeep = false;
        break;
    case 0x03:
        if ((command >> 24) == 0xCB)
            m_bIrmaChanged = false;
        break;
    case 0x04:
        // The code is taken as sent, not complemented as in WriteQel.
        m_scanCodes.push_back(static_cast<uint8_t>(command >> 24));
        break;
    default:
        break;
    }
    for (int i = 0; i < 4; ++i)
        m_irma[4 + i] = static_cast<uint8_t>(result >> (8 * i));
}

void CSim3270Card::WriteScreen(int columns, const std::vector<uint8_t>& oia, const std::vector<uint8_t>& screen,
                               const std::vector<uint8_t>& extended)
{
    std::lock_guard guard(m_lock);
    std::copy_n(oia.begin(), std::min<size_t>(oia.size(), columns), m_window.begin());
    // Each half of the window keeps its first columns bytes apart from the screen data, and this
    // is what remains. The subtraction is unsigned, so columns must lie between 0 and half the
    // window. Longer data is cut off; shorter data leaves the old bytes behind it.
    const size_t room = kWindowSize / 2 - columns;
    std::copy_n(screen.begin(), std::min(screen.size(), room), m_window.begin() + columns);
    std::copy_n(extended.begin(), std::min(extended.size(), room), m_window.begin() + kWindowSize / 2 + columns);
}

void CSim3270Card::SetCursor(int address)
{
    std::lock_guard guard(m_lock);
    // Address 0 is stored as 80, and 1919 as 1999, or 0x07CF, giving 0xCF in register 2 and 0x07
    // in register 3. No change is signalled; that takes RaiseChange.
    m_nCursor = static_cast<uint16_t>(address + 80);
    m_qel[2] = static_cast<uint8_t>(m_nCursor);
    m_qel[3] = static_cast<uint8_t>(m_nCursor >> 8);
}

void CSim3270Card::RaiseChange()
{
    std::lock_guard guard(m_lock);
    // Swaps the idle bit for change bit 0x04, keeping the two exclusive as WriteQel does. Both
    // kinds of block are told, whichever one is mapped.
    m_qel[0] = static_cast<uint8_t>((m_qel[0] & ~0x40) | 0x04);
    m_bIrmaChanged = true;
}

void CSim3270Card::RaiseBeep()
{
    std::lock_guard guard(m_lock);
    // Stays set until register 1 is written again, unlike m_bIrmaBeep, which its first report
    // clears.
    m_qel[1] |= 0x40;
    m_bIrmaBeep = true;
}

void CSim3270Card::HoldKeyboardBusy(bool busy)
{
    std::lock_guard guard(m_lock);
    m_bKeyboardBusy = busy;
}

std::vector<uint8_t> CSim3270Card::ScanCodes()
{
    std::lock_guard guard(m_lock);
    // Returns a copy made under the lock. Codes from both register blocks share this one list, in
    // order of arrival.
    return m_scanCodes;
}

std::vector<CSim3270Card::RequestRecord> CSim3270Card::Requests()
{
    std::lock_guard guard(m_lock);
    return m_requests;
}

std::vector<CSim3270Card::RegisterWrite> CSim3270Card::RegisterWrites()
{
    std::lock_guard guard(m_lock);
    return m_writes;
}

std::vector<uint8_t> CSim3270Card::Window()
{
    std::lock_guard guard(m_lock);
    return {m_window.begin(), m_window.end()};
}

std::vector<uint8_t> CSim3270Card::Ram()
{
    std::lock_guard guard(m_lock);
    return {m_ram.begin(), m_ram.end()};
}

uint8_t CSim3270Card::QelRegister(int reg)
{
    std::lock_guard guard(m_lock);
    // Gives the stored byte without the busy bit ReadQel may add. The register number is not
    // checked.
    return m_qel[reg];
}

void CSim3270Card::SetQelRegister(int reg, uint8_t value)
{
    std::lock_guard guard(m_lock);
    // Bypasses WriteQel, so nothing is acknowledged and no key is sent.
    m_qel[reg] = value;
}

bool CSim3270Card::Opened()
{
    std::lock_guard guard(m_lock);
    return m_bOpen;
}

int CSim3270Card::OpenCount()
{
    std::lock_guard guard(m_lock);
    return m_nOpens;
}

int CSim3270Card::MappedCount()
{
    std::lock_guard guard(m_lock);
    // Returns to 0 once every mapping is released; a PCI slot counts as two.
    return m_nMapped;
}
