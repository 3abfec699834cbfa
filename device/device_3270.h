#pragma once
// CDevice3270: a 3270 coax adapter card reached through the adapter driver
// (kv3270_driver.h). Sets the board up (IRMA boards after loading and
// checking their microcode), hands the session the board kind and the mapped
// 8192-byte screen window, reports screen and cursor changes, and writes
// keystrokes as scan codes. Read and Write are not a byte stream: Read
// answers the cursor address (4 bytes) after a change, Write sends scan codes.
#include "device/device.h"
#include "device/kv3270_driver.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Board kinds.
enum : int {
    CARD_QEL_ISA = 1,
    CARD_ATTACHMATE_ISA = 2,
    CARD_IRMA_PCI = 3,
    CARD_IRMA_ISA = 4,
    CARD_IRMA_QEL = 5,
};

class CDevice3270 : public CDevice {
public:
    // How the device waits: its pauses, keystroke and IRMA polls. Tests give
    // one that moves a manual clock instead of sleeping.
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    CDevice3270();
    ~CDevice3270() override;

    bool Init() override;
    // PCI board (configured kind 8), index 1..16 in detection order.
    bool SetConfig(int configuredKind, uint32_t pciIndex, int model);
    // ISA board of configured kind 5 (QEL) or 7 (Attachmate).
    bool SetConfig(int configuredKind, const std::string& memoryAddress, const std::string& portAddress,
                   int model);
    // IRMA board (configured kind 6).
    bool SetConfig(int configuredKind, const std::string& memoryAddress, const std::string& portAddress,
                   bool qelMode, const std::string& microcodeFile, int model);
    bool Open() override;
    bool Close() override;
    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;

    void GetAdapterAddresses(int* cardType, uint8_t** memory) const;
    bool ReadPortByte(uint8_t* changed);
    bool ReadPortStatus(int* cursor);
    void DevicePause();
    void SetSleeper(Sleeper sleeper) { m_sleeper = std::move(sleeper); }

    // Hexadecimal address text: 0-9 and A-F from the left, up to the first
    // other character.
    static uint32_t ParseHex(const std::string& text);
    // The PCI device identifier at a table index (0-based), -1 for none.
    static int32_t PciDevice(int index);
    // Forgets the process's driver handle and PCI table (tests only).
    static void ResetProcessStateForTest();

    int eCardType = 0;
    uint32_t m_nDeviceID = 0;
    uint32_t m_nMemoryAddress = 0;
    uint32_t m_nMemoryLength = 0;
    uint32_t m_nPortAddress = 0;
    uint32_t m_nPortLength = 0;
    uint32_t m_nVirtualMemory = 0; // handle of the mapped screen window, 0 when none
    uint32_t m_nPortHandle = 0xFFFFFFFF;
    uint32_t m_nBAR0 = 0xFFFFFFFF;
    int m_nCursor = 0;
    std::string m_strMicrocodeFile;
    int nModel = 2;
    bool m_bConnected = true;

private:
    bool Request(uint32_t code, std::initializer_list<uint32_t> input, uint8_t* output = nullptr,
                 uint32_t outputSize = 0, uint32_t* returned = nullptr);
    bool RequestWord(uint32_t code, std::initializer_list<uint32_t> input, uint32_t* value,
                     uint32_t* returned = nullptr);
    bool ReadReg(int reg, uint8_t* value);
    bool WriteReg(int reg, uint8_t value);
    bool ReadReg16(int offset, uint16_t* value);
    bool ReadReg32(int offset, uint32_t* value);
    bool WriteReg32(int offset, uint32_t value);
    uint8_t* Memory() const;
    uint8_t* Registers() const;
    void Sleep(int ms);

    bool InitializeBoard();
    bool InitializeBoardLocked();
    bool MapPorts(uint32_t port, uint32_t length, uint32_t* handle, const char* failLine);
    bool MapMemoryAndStart(bool clearSecondHalf);
    bool InitializePci();
    bool InitializeQEL(int mode);
    bool LongCommand(uint32_t value);
    bool ShortCommand(uint8_t value);
    bool IrmaSetup();
    bool IrmaDownload();
    void IrmaHalt();
    bool IrmaRamLoad(uint32_t address, uint8_t first, uint8_t second);
    bool IrmaRamLrc();
    bool CursorAddress(int* cursor);
    bool StatusPoll(bool* changed);
    bool SendKey(uint8_t scanCode);

    std::mutex m_lock; // serialises Read and Write
    Sleeper m_sleeper;
};
