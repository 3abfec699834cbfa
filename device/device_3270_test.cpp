/*
 * Drives CDevice3270 against a simulated adapter card that stands in for the driver, so board
 * set-up, microcode loading, screen changes and keystrokes run without hardware. The fixture
 * installs the card, hands out devices whose sleeps only add to a counter, and turns a board kind
 * into the matching SetConfig call. A typical test runs Init, SetConfig and Open in that order,
 * then checks the device's results, its log lines and what the card recorded. The driver handle
 * and PCI table belong to the process, not to one device, so they are reset around each test and
 * again wherever a loop swaps in a fresh card.
 */
#include "device/device_3270.h"
#include "platform/sys_error.h"
#include "device/device_test_util.h"
#include "sim/sim_3270_card.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace dv = kvn::dev3270;

namespace {

// Shared bench for the tests: one simulated card, one log capture and one slept-time counter. A
// device made here keeps a pointer to the fixture in its sleeper, so it must not outlive the test
// body.
class Device3270Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process-wide handle is forgotten before the new card goes in; otherwise Init could
        // reuse a handle opened on an earlier test's card.
        CDevice3270::ResetProcessStateForTest();
        dv::InstallDriver(&m_card);
    }
    void TearDown() override
    {
        CDevice3270::ResetProcessStateForTest();
        dv::InstallDriver(nullptr);
        std::remove(m_microcode.c_str());
    }
    // A device whose pauses and polls only count the time they would take.
    std::unique_ptr<CDevice3270> Device()
    {
        auto device = std::make_unique<CDevice3270>();
        // Pauses are summed instead of slept, so a timeout of many seconds costs no real time and
        // its length can still be asserted.
        device->SetSleeper([this](std::chrono::milliseconds ms) { m_slept += ms; });
        return device;
    }
    // Writes the bytes to a temporary file and returns its path. The test's name is part of the
    // path, so different tests do not share a file, while a second call in the same test
    // overwrites the first file and leaves only one to remove.
    std::string Microcode(const std::vector<uint8_t>& bytes)
    {
        m_microcode = ::testing::TempDir() + "kv3270_irma3t_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".dnl";
        // Binary mode keeps the bytes exact on Windows, where text mode would expand each byte of
        // value 10 into two. The stream closes on return, so the content is on disk before the
        // device opens it.
        std::ofstream out(m_microcode, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return m_microcode;
    }
    // Configures a board of a kind: 1 QEL, 2 Attachmate, 3 PCI (the first
    // board), 4 IRMA, 5 IRMA in QEL mode.
    bool Configure(CDevice3270& device, int kind, const std::string& port = "280")
    {
        // The cases are CARD_ values, while SetConfig's first argument is the configured kind: 1
        // becomes 5, 2 becomes 7, 3 becomes 8, and both 4 and 5 become 6. Kinds 4 and 5 differ
        // only in the qelMode flag, which is true for 5.
        switch (kind) {
        case 1: return device.SetConfig(5, "D0000", port, 2);
        case 2: return device.SetConfig(7, "D0000", port, 2);
        case 3: return device.SetConfig(8, 1u, 2);
        default: return device.SetConfig(6, "D0000", port, kind == 5, Microcode({1, 2, 3, 4, 5}), 2);
        }
    }
    // Reduces the card's request log to the set-up steps, in order. Codes whose low 16 bits are
    // below 0x2000, port reads and writes, and the version, initialise and PCI inquiry requests
    // are dropped; mapping, download and slot requests remain.
    std::vector<uint32_t> NonRegisterCodes()
    {
        std::vector<uint32_t> codes;
        for (const auto& r : m_card.Requests()) {
            if ((r.code & 0xFFFF) >= 0x2000 && r.code != dv::IOCTL_READ_PORT_UCHAR &&
                r.code != dv::IOCTL_READ_PORT_USHORT && r.code != dv::IOCTL_READ_PORT_ULONG &&
                r.code != dv::IOCTL_WRITE_PORT_UCHAR && r.code != dv::IOCTL_WRITE_PORT_ULONG &&
                r.code != dv::IOCTL_GET_VERSION && r.code != dv::IOCTL_INITIALIZE &&
                r.code != dv::IOCTL_PCI_INQUIRY)
                codes.push_back(r.code);
        }
        return codes;
    }

    devtest::LogCapture m_log;
    // Installed by address. Tests that need a fresh card destroy and rebuild it in this same
    // storage, so the pointer given to InstallDriver still points at a live card.
    CSim3270Card m_card;
    std::chrono::milliseconds m_slept{0};
    std::string m_microcode;
};

TEST_F(Device3270Test, WithoutADriverInitFailsAndIsRepeated)
{
    dv::InstallDriver(nullptr);
    auto device = Device();
    EXPECT_FALSE(device->Init());
    EXPECT_EQ(device->m_nLastError, kvn::kErrFileNotFound);
    EXPECT_TRUE(m_log.Contains("Failed to open Kv3270 device. Error: 2"));
    dv::InstallDriver(&m_card);
    // The same device object succeeds once a driver is there, so a failed Init must leave nothing
    // behind that blocks another attempt.
    EXPECT_TRUE(device->Init());
    EXPECT_EQ(m_card.m_strOpenedName, "\\\\.\\kv3270d1");
}

TEST_F(Device3270Test, InitChecksVersionAndAnswerAndClosesTheDriverOnFailure)
{
    struct Case {
        const char* name;
        uint32_t version, answer;
        // Both numbers must be 2: version 3 fails despite a good answer, and answer 1 fails
        // despite a good version. The accepted case has to stay last, because its handle remains
        // open and a later case would no longer start with a closed driver.
        bool ok;
    } cases[] = {{"wrong version", 3, 2, false}, {"refused", 2, 1, false}, {"accepted", 2, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_card.m_nVersion = c.version;
        m_card.m_nInitializeAnswer = c.answer;
        auto device = Device();
        EXPECT_EQ(device->Init(), c.ok);
        EXPECT_EQ(m_card.Opened(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(device->m_nLastError, KV_DEVICE_SYSTEM_ERROR);
            EXPECT_TRUE(m_log.Contains("Invalid device version. Kv3270.sys Version 2 is required"));
        }
    }
    // The driver stays open for the process: a second Init does not reopen it.
    auto again = Device();
    EXPECT_TRUE(again->Init());
    // Each of the three cases opened the driver once, the two failures having closed it again. The
    // fourth Init reuses the handle left by the accepted case, so the count stays at 3.
    EXPECT_EQ(m_card.OpenCount(), 3);
}

TEST_F(Device3270Test, PciInquiryFillsTheTableAndIndexesAreChecked)
{
    m_card.m_pciDevices = {0x1234, 0x5678};
    auto device = Device();
    ASSERT_TRUE(device->Init());
    EXPECT_EQ(CDevice3270::PciDevice(0), 0x1234);
    EXPECT_EQ(CDevice3270::PciDevice(1), 0x5678);
    EXPECT_EQ(CDevice3270::PciDevice(2), -1);
    EXPECT_TRUE(m_log.Contains("Total 3270 PCI devices detected: 2 "));

    // Two limits apply to the index: it must lie in 1..16, and it must not exceed the number of
    // boards found. Index 3 passes the first and fails the second, which gives it a different log
    // line from 0 and 17.
    struct Case {
        const char* name;
        int kind;
        uint32_t index;
        const char* line;
    } cases[] = {
        {"index 3 of two", 8, 3, "PCI slot number does not correspond to detected PCI device. dwPciSlot: 3"},
        {"index 0", 8, 0, "PCI slot number out of range. dwPciSlot: 0"},
        {"index 17", 8, 17, "PCI slot number out of range. dwPciSlot: 17"},
        {"not a PCI kind", 5, 1, "Invalid 3270 PCI device type."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(device->SetConfig(c.kind, c.index, 2));
        EXPECT_EQ(device->m_nLastError, KV_DEVICE_INVALID_PARAMETER);
        EXPECT_TRUE(m_log.Contains(c.line));
    }
    // SetConfig counts boards from 1 while PciDevice counts from 0, so index 2 selects the entry
    // that PciDevice(1) returned, 0x5678.
    EXPECT_TRUE(device->SetConfig(8, 2u, 2));
    EXPECT_EQ(device->eCardType, CARD_IRMA_PCI);
    EXPECT_EQ(device->m_nDeviceID, 0x5678u);
}

TEST_F(Device3270Test, PciInquiryFailureFailsInit)
{
    m_card.FailRequest(dv::IOCTL_PCI_INQUIRY, 31);
    auto device = Device();
    EXPECT_FALSE(device->Init());
    EXPECT_TRUE(m_log.Contains("Kv3270 PCI slot inquiry failed."));
    // The inquiry is part of Init, so its failure must also close the driver handle that Init had
    // opened.
    EXPECT_FALSE(m_card.Opened());
}

TEST_F(Device3270Test, AddressTextsAreHexadecimalUpToTheFirstOtherCharacter)
{
    struct Case {
        const char* text;
        // Lower-case letters are not digits here: "2f0" stops at the f and gives 2, where "2F0"
        // gives 0x2F0. A text that starts with another character, such as "x280", gives 0 and not
        // an error.
        uint32_t value;
    } cases[] = {{"D0000", 0xD0000}, {"2F0", 0x2F0}, {"2f0", 0x2}, {"", 0}, {"C800 ", 0xC800}, {"x280", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CDevice3270::ParseHex(c.text), c.value);
    }
    auto device = Device();
    EXPECT_TRUE(device->SetConfig(5, "D0000", "2F0", 2));
    EXPECT_EQ(device->m_nMemoryAddress, 0xD0000u);
    EXPECT_EQ(device->m_nPortAddress, 0x2F0u);
    EXPECT_EQ(device->m_nPortLength, 15u);
    // Kind 6 is refused by this overload because an IRMA board also needs the QEL flag and a
    // microcode file, which only the six-argument form takes.
    EXPECT_FALSE(device->SetConfig(6, "D0000", "2F0", 2));
    EXPECT_EQ(device->m_nLastError, KV_DEVICE_INVALID_PARAMETER);
}

TEST_F(Device3270Test, SetUpOfEachBoardKind)
{
    struct Case {
        int kind;
        std::vector<uint32_t> requests;
        bool startBytes;
        bool clearsSecondHalf;
    } cases[] = {
        {1, {dv::IOCTL_MAP_USER_IO_PORT, dv::IOCTL_MAP_USER_MEMORY}, true, true},
        {2, {dv::IOCTL_MAP_USER_IO_PORT, dv::IOCTL_MAP_USER_MEMORY}, true, false},
        {3, {dv::IOCTL_USE_PCI_SLOT}, true, false},
        {4,
         {dv::IOCTL_MAP_USER_IO_PORT, dv::IOCTL_IRMA_DOWNLOAD, dv::IOCTL_IRMA_DOWNLOAD_DONE,
          dv::IOCTL_MAP_USER_MEMORY},
         false, false},
        {5,
         {dv::IOCTL_MAP_USER_IO_PORT, dv::IOCTL_IRMA_DOWNLOAD, dv::IOCTL_IRMA_DOWNLOAD_DONE,
          dv::IOCTL_MAP_USER_IO_PORT, dv::IOCTL_MAP_USER_MEMORY},
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        CDevice3270::ResetProcessStateForTest();
        // Rebuilding the card in place clears its requests, registers, memory and mappings, so
        // each board kind is judged on its own traffic. The process state is reset first, as its
        // handle belongs to the old card.
        m_card.~CSim3270Card();
        new (&m_card) CSim3270Card();
        m_card.m_pciDevices = {0x4321};
        // Old bytes in both halves of the window.
        m_card.WriteScreen(80, std::vector<uint8_t>(80, 0xAA), std::vector<uint8_t>(4000, 0xAA),
                           std::vector<uint8_t>(4000, 0xAA));
        auto device = Device();
        ASSERT_TRUE(device->Init());
        ASSERT_TRUE(Configure(*device, c.kind));
        ASSERT_TRUE(device->Open()) << m_log.Text();
        EXPECT_EQ(device->m_eStatus.load(), DEVICE_STATUS_OPEN);
        EXPECT_EQ(NonRegisterCodes(), c.requests);
        const std::vector<uint8_t> window = m_card.Window();
        const std::vector<uint8_t> start(window.begin() + 8176, window.begin() + 8180);
        EXPECT_EQ(start == std::vector<uint8_t>({14, 10, 11, 0}), c.startBytes);
        // Offset 4096 + 80 is in the second half, which was filled with 0xAA above. It must read 0
        // for kinds 1 and 5, and keep 0xAA for kinds 2, 3 and 4.
        EXPECT_EQ(window[4096 + 80], c.clearsSecondHalf ? 0 : 0xAA);
        EXPECT_EQ(window[80], 0xAA); // the first half is the card's own
        int kind = 0;
        uint8_t* memory = nullptr;
        device->GetAdapterAddresses(&kind, &memory);
        EXPECT_EQ(kind, c.kind);
        EXPECT_NE(memory, nullptr);
        if (c.kind != 3 && c.kind != 4) {
            // The QEL start: page 0xD0 in reg 7, model 2 in reg 6, reg 4 started.
            auto writes = m_card.RegisterWrites();
            // Kind 5 maps its ports twice, so its log can hold writes made through another window.
            // Keeping only the 15-port window makes the first entry the start of the QEL sequence,
            // whose 0xD0 is the address 0xD0000 shifted right by 12.
            std::erase_if(writes, [](const auto& w) { return w.window != 15; });
            ASSERT_FALSE(writes.empty());
            EXPECT_EQ(writes.front(), (CSim3270Card::RegisterWrite{15, 7, 0xD0}));
            EXPECT_NE(std::find(writes.begin(), writes.end(), CSim3270Card::RegisterWrite{15, 6, 0x5B}),
                      writes.end());
        }
        if (c.kind == 3 || c.kind == 1) {
            EXPECT_EQ(m_card.QelRegister(4) & 0x01, 0x01);
        }
        EXPECT_TRUE(device->Close());
        EXPECT_EQ(m_card.MappedCount(), 0);
        EXPECT_EQ(device->m_eStatus.load(), DEVICE_STATUS_CLOSED);
    }
}

TEST_F(Device3270Test, MicrocodeGetsItsChecksumWordAndPassesTheReadBack)
{
    // An odd length tests the loading in pairs: 1001 bytes make 500 pairs. The byte left over is
    // 1000 * 7 + 3 = 7003, or 91 in eight bits, so a zero at ram[1000] proves it was not loaded.
    std::vector<uint8_t> code(1001);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<uint8_t>(i * 7 + 3);
    // The odd last byte is not loaded.
    const uint32_t sum = std::accumulate(code.begin(), code.end() - 1, 0u);
    auto device = Device();
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(device->SetConfig(6, "D0000", "280", false, Microcode(code), 2));
    ASSERT_TRUE(device->Open()) << m_log.Text();
    const auto ram = m_card.Ram();
    EXPECT_EQ(ram[0], code[0]);
    EXPECT_EQ(ram[999], code[999]);
    EXPECT_EQ(ram[1000], 0);
    // The last two RAM bytes hold the 16-bit word 0x5043 minus the sum of the loaded bytes, low
    // byte first. Here the sum is 126444, so the word wraps to 0x6257 and the RAM ends in 0x57,
    // 0x62. Unsigned arithmetic makes the wrap well defined.
    EXPECT_EQ(ram[16382], (0x43 - sum) & 0xFF);
    EXPECT_EQ(ram[16383], ((0x5043 - sum) >> 8) & 0xFF);
    // The start words after the check.
    EXPECT_EQ(ram[16320], 7);
    EXPECT_EQ(ram[16341], 192);
}

TEST_F(Device3270Test, MicrocodeFailuresAndTheLoadedAnswer)
{
    // The RAM has 16384 bytes and the checksum word takes the last two, so 16382 bytes is the
    // largest tested file that fits. A download answer of 255 means the microcode is already
    // loaded, and then the file is not needed at all.
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        bool missingFile;
        uint32_t downloadAnswer;
        bool ok;
        const char* line;
    } cases[] = {
        {"16384 bytes overrun the RAM", std::vector<uint8_t>(16384, 1), false, 0, false,
         "IRMA microcode file is too long: 16384 bytes"},
        {"16382 bytes fit", std::vector<uint8_t>(16382, 1), false, 0, true, nullptr},
        {"one byte loads a zero pair", {9}, false, 0, true, nullptr},
        {"missing file", {}, true, 0, false, "Failed to download IRMA3t Microcode File (IRMA3t.DNL)."},
        {"already loaded: no download even of a missing file", {}, true, 255, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDevice3270::ResetProcessStateForTest();
        m_card.~CSim3270Card();
        new (&m_card) CSim3270Card();
        m_card.m_nDownloadAnswer = c.downloadAnswer;
        auto device = Device();
        ASSERT_TRUE(device->Init());
        const std::string file = c.missingFile ? "/nonexistent/IRMA3t.DNL" : Microcode(c.code);
        ASSERT_TRUE(device->SetConfig(6, "D0000", "280", false, file, 2));
        EXPECT_EQ(device->Open(), c.ok);
        if (c.line) {
            EXPECT_TRUE(m_log.Contains(c.line));
        }
        if (c.downloadAnswer == 255) {
            for (const auto& w : m_card.RegisterWrites())
                EXPECT_NE(w.reg, 30); // no RAM load
        }
        if (!c.ok) {
            EXPECT_EQ(device->m_eStatus.load(), DEVICE_STATUS_OPEN_FAILED);
            // A failed Open may leave ports mapped, so the caller still has to call Close, which
            // must release them.
            device->Close();
            EXPECT_EQ(m_card.MappedCount(), 0);
        }
    }
}

TEST_F(Device3270Test, IrmaQelModeOnlyAtItsFourPorts)
{
    auto device = Device();
    ASSERT_TRUE(device->Init());
    // SetConfig accepts port 300 in QEL mode; the port is only refused when Open sets the board
    // up.
    ASSERT_TRUE(Configure(*device, 5, "300"));
    EXPECT_FALSE(device->Open());
    EXPECT_TRUE(m_log.Contains("3270 adapter initialization failed."));
    device->Close();
    EXPECT_EQ(m_card.MappedCount(), 0);
}

TEST_F(Device3270Test, AFailedRequestEndsTheSetUpAndCloseReleasesWhatWasMapped)
{
    m_card.FailRequest(dv::IOCTL_MAP_USER_MEMORY, 87);
    auto device = Device();
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(Configure(*device, 1));
    EXPECT_FALSE(device->Open());
    EXPECT_EQ(device->m_eStatus.load(), DEVICE_STATUS_OPEN_FAILED);
    EXPECT_TRUE(m_log.Contains("Failed to send IOCTL_MAP_USER_MEMORY request, memory=0xd0000, errno=87"));
    // The port mapping succeeded before the memory request failed, so exactly one mapping is left.
    // Open does not undo it; Close does.
    EXPECT_EQ(m_card.MappedCount(), 1);
    device->Close();
    EXPECT_EQ(m_card.MappedCount(), 0);
}

TEST_F(Device3270Test, ReadAndWriteArgumentsAndState)
{
    auto device = Device();
    uint8_t buffer[4];
    EXPECT_EQ(device->Read(buffer, 4), 0u);
    EXPECT_EQ(device->m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
    EXPECT_EQ(device->Write("a", 1), 0u);
    EXPECT_EQ(device->m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
    ASSERT_TRUE(device->Init());
    ASSERT_TRUE(Configure(*device, 1));
    ASSERT_TRUE(device->Open());
    // A cursor answer takes 4 bytes, so a 2-byte buffer is a bad argument. This differs from the
    // later 4-byte read, which is valid but finds no change and reports no data.
    EXPECT_EQ(device->Read(buffer, 2), 0u);
    EXPECT_EQ(device->m_nLastError, KV_DEVICE_INVALID_PARAMETER);
    EXPECT_EQ(device->Write(buffer, 0), 0u);
    EXPECT_EQ(device->m_nLastError, KV_DEVICE_NO_DATA);
    EXPECT_EQ(device->Read(buffer, 4), 0u);
    EXPECT_EQ(device->m_nLastError, KV_DEVICE_NO_DATA);
    EXPECT_FALSE(device->SetConfig(5, "D0000", "280", 2)); // open
    EXPECT_EQ(device->m_nLastError, KV_DEVICE_SYSTEM_ERROR);
}

TEST_F(Device3270Test, ChangesAndCursorOnQelAndIrmaBoards)
{
    for (int kind : {1, 4}) {
        SCOPED_TRACE(kind);
        CDevice3270::ResetProcessStateForTest();
        m_card.~CSim3270Card();
        new (&m_card) CSim3270Card();
        auto device = Device();
        ASSERT_TRUE(device->Init());
        ASSERT_TRUE(Configure(*device, kind));
        ASSERT_TRUE(device->Open());
        struct Case {
            int cursor;
            int expected;
        } cursors[] = {{-30, 0}, {0, 0}, {200, 200}};
        // The register value 50 for -30 implies an offset of 80, so cursor 200 is held as 280 and
        // comes back as 200. A value below 80 would give a negative cursor and is reported as 0.
        for (const auto& c : cursors) {
            m_card.SetCursor(c.cursor); // a register value of 50 for -30
            int cursor = -1;
            EXPECT_TRUE(device->ReadPortStatus(&cursor));
            EXPECT_EQ(cursor, c.expected);
        }
        m_card.SetCursor(321);
        m_card.RaiseChange();
        uint8_t buffer[4] = {};
        ASSERT_EQ(device->Read(buffer, 4), 4u);
        // The address is returned low byte first: 321 is 0x141, so buffer[0] is 0x41 and buffer[1]
        // is 0x01.
        EXPECT_EQ(buffer[0] | buffer[1] << 8, 321);
        // Reading consumes the change, so a second read without a new one reports no data.
        EXPECT_EQ(device->Read(buffer, 4), 0u);
        EXPECT_EQ(device->m_nLastError, KV_DEVICE_NO_DATA);
        // Starting from 9 shows that the call stores 0 itself when there is no beep, rather than
        // leaving the variable alone.
        uint8_t beep = 9;
        EXPECT_TRUE(device->ReadPortByte(&beep));
        EXPECT_EQ(beep, 0);
        m_card.RaiseBeep();
        EXPECT_TRUE(device->ReadPortByte(&beep));
        EXPECT_EQ(beep, 1);
        if (kind == 1) {
            EXPECT_EQ(m_card.QelRegister(1) & 0x40, 0); // cleared by the check
        }
    }
}

TEST_F(Device3270Test, KeystrokesAndReinitialisationAfterABusyKeyboard)
{
    for (int kind : {1, 4}) {
        SCOPED_TRACE(kind);
        CDevice3270::ResetProcessStateForTest();
        m_card.~CSim3270Card();
        new (&m_card) CSim3270Card();
        auto device = Device();
        ASSERT_TRUE(device->Init());
        ASSERT_TRUE(Configure(*device, kind));
        ASSERT_TRUE(device->Open());
        const uint8_t keys[] = {'M', 0x60, 0xCD};
        EXPECT_EQ(device->Write(keys, 3), 3u);
        EXPECT_EQ(m_card.ScanCodes(), std::vector<uint8_t>(std::begin(keys), std::end(keys)));

        m_card.HoldKeyboardBusy(true);
        // Set-up pauses have already been added to the counter, so it is cleared to measure the
        // keystroke wait alone.
        m_slept = std::chrono::milliseconds(0);
        EXPECT_EQ(device->Write(keys, 3), 0u);
        EXPECT_FALSE(device->m_bConnected);
        // The bound is one 10 ms poll below the full 10000 ms, so it holds whether or not a pause
        // follows the last poll.
        EXPECT_GE(m_slept, std::chrono::milliseconds(9990)); // 1000 polls of 10 ms, not slept here
        EXPECT_TRUE(m_log.Contains("Dv3270Sendkey returned false."));

        m_card.HoldKeyboardBusy(false);
        // After the failed write, m_bConnected is false, and this write first sets the board up
        // again and then sends its key. The caller needs no Close or Open in between.
        EXPECT_EQ(device->Write(keys + 1, 1), 1u);
        EXPECT_TRUE(device->m_bConnected);
        EXPECT_TRUE(m_log.Contains("Device reinitialization succeeded."));
        EXPECT_EQ(m_card.ScanCodes().back(), 0x60);
        // Typed keys never show in the log.
        EXPECT_FALSE(m_log.Contains("0x60"));
    }
}

} // namespace
