#pragma once
// CSim3270Card: a simulated 3270 coax adapter and its driver, installed in
// place of the adapter driver by tests. One board: its QEL register window
// (15 ports; kinds 1, 2, 5, and mapped for kind 3), its IRMA window (32
// ports; kinds 4, 5) with the 16 KiB microcode RAM behind its address,
// control and data registers, the 8192-byte screen window, and the PCI
// inquiry and slot requests. The test drives the host side: it writes a
// screen, sets the cursor, raises change flags, reads the scan codes sent,
// holds the keyboard busy and fails chosen requests. Every request and the
// host side run under the card's own lock.
#include "device/kv3270_driver.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CSim3270Card : public kvn::dev3270::IKv3270Driver {
public:
    static constexpr uint32_t kWindowHandle = 0x1000;
    static constexpr uint32_t kPciRegisterHandle = 0x2000;
    static constexpr int kWindowSize = 8192;
    static constexpr int kRamSize = 0x4000;

    struct RequestRecord {
        uint32_t code;
        std::vector<uint32_t> input;
    };
    // A register write through a port request: which window (15 or 32) and
    // the register and value.
    struct RegisterWrite {
        int window;
        int reg;
        uint8_t value;
        bool operator==(const RegisterWrite&) const = default;
    };

    // kvn::dev3270::IKv3270Driver
    int Open(const std::string& name) override;
    void Close() override;
    bool IoControl(uint32_t code, std::span<const uint32_t> input, uint8_t* output, uint32_t outputSize,
                   uint32_t* bytesReturned, int* error) override;
    uint8_t* Resolve(uint32_t handle) override;

    // Set-up of the driver's answers.
    std::string m_strOpenedName;
    int m_nOpenError = 0;
    uint32_t m_nVersion = 2;
    uint32_t m_nInitializeAnswer = 2;
    uint32_t m_nDownloadAnswer = 0; // 255: the microcode is already loaded
    std::vector<uint32_t> m_pciDevices;
    void FailRequest(uint32_t code, int error, int times = 1000000);

    // Host side.
    void WriteScreen(int columns, const std::vector<uint8_t>& oia, const std::vector<uint8_t>& screen,
                     const std::vector<uint8_t>& extended = {});
    void SetCursor(int address); // the cursor address the session sees (the card adds 80)
    void RaiseChange();          // the screen or the cursor changed
    void RaiseBeep();            // bit 0x40 of reg 1 (kind 4: bit 0x20000000 of the status)
    void HoldKeyboardBusy(bool busy);
    std::vector<uint8_t> ScanCodes();
    std::vector<RequestRecord> Requests();
    std::vector<RegisterWrite> RegisterWrites();
    std::vector<uint8_t> Window();
    std::vector<uint8_t> Ram();
    uint8_t QelRegister(int reg);
    void SetQelRegister(int reg, uint8_t value);
    bool Opened();
    int OpenCount();
    int MappedCount(); // handles mapped and not yet released

private:
    bool Fail(uint32_t code, int* error);
    uint8_t ReadQel(int reg);
    void WriteQel(int reg, uint8_t value);
    uint8_t ReadIrma(int reg);
    void WriteIrma(int reg, uint8_t value);
    void IrmaCommand();
    uint8_t* Block(uint32_t handle, int* window);

    std::mutex m_lock;
    bool m_bOpen = false;
    int m_nOpens = 0;
    uint32_t m_nFailCode = 0;
    int m_nFailError = 0;
    int m_nFailTimes = 0;
    std::vector<RequestRecord> m_requests;
    std::vector<RegisterWrite> m_writes;
    std::vector<uint8_t> m_scanCodes;
    std::array<uint8_t, 64> m_qel{};   // kind 3 maps these directly
    std::array<uint8_t, 32> m_irma{};
    std::array<uint8_t, kWindowSize> m_window{};
    std::array<uint8_t, kRamSize> m_ram{};
    std::vector<uint32_t> m_qelHandles;
    std::vector<uint32_t> m_irmaHandles;
    uint32_t m_nNextHandle = 0x100;
    int m_nMapped = 0;
    uint8_t m_nChange = 0;        // QEL: pending change bits of reg 0
    bool m_bIrmaChanged = false;  // IRMA: change pending
    bool m_bIrmaBeep = false;
    bool m_bKeyboardBusy = false;
    uint16_t m_nCursor = 80;
    uint32_t m_nIrmaCounter = 1;
    uint32_t m_nRamPointer = 0;
};
