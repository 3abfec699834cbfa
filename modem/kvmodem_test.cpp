// libkvmodem.so loaded as the programs load it, over the simulated layer
// beside it: the modem list, initialising and shutting down, block growth,
// call parameters, a missing layer, and the data channel's checks.
#include "modem/kvmodem.h"
#include "platform/bytes.h"
#include "platform/key_store.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The library's entry points, looked up by exported name instead of being linked in. Only handle
// has an initial value, so a test must call Load before it uses any of the pointers.
struct Modem {
    void* handle = nullptr;
    PfnModemVersion ModemVersion;
    PfnModemLineInitialize ModemLineInitialize;
    PfnModemShutdown ModemShutdown;
    PfnModemGetModemList ModemGetModemList;
    PfnModemLineGetDevCaps ModemLineGetDevCaps;
    PfnModemVerifyUsableLine ModemVerifyUsableLine;
    PfnModemCreateCallParams ModemCreateCallParams;
    PfnModemLineOpen ModemLineOpen;
    PfnModemLineMakeCall ModemLineMakeCall;
    PfnModemLineAnswer ModemLineAnswer;
    PfnModemLineDrop ModemLineDrop;
    PfnModemLineGetCallStatus ModemLineGetCallStatus;
    PfnModemStartComm ModemStartComm;
    PfnModemFreeBuffer ModemFreeBuffer;

    template <typename Pfn>
    void Bind(Pfn& slot, const char* name)
    {
        // dlsym knows nothing of types, so the slot and the name must be paired correctly by the
        // caller. ASSERT_NE returns from the enclosing function, which is why this has to be a
        // void member.
        slot = reinterpret_cast<Pfn>(::dlsym(handle, name));
        ASSERT_NE(slot, nullptr) << name;
    }
    void Load(const std::string& path)
    {
        // RTLD_NOW makes an unresolved symbol fail here, with dlerror's text, and not at some
        // later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries
        // loaded afterwards.
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        Bind(ModemVersion, "ModemVersion");
        Bind(ModemLineInitialize, "ModemLineInitialize");
        Bind(ModemShutdown, "ModemShutdown");
        Bind(ModemGetModemList, "ModemGetModemList");
        Bind(ModemLineGetDevCaps, "ModemLineGetDevCaps");
        Bind(ModemVerifyUsableLine, "ModemVerifyUsableLine");
        Bind(ModemCreateCallParams, "ModemCreateCallParams");
        Bind(ModemLineOpen, "ModemLineOpen");
        Bind(ModemLineMakeCall, "ModemLineMakeCall");
        Bind(ModemLineAnswer, "ModemLineAnswer");
        Bind(ModemLineDrop, "ModemLineDrop");
        Bind(ModemLineGetCallStatus, "ModemLineGetCallStatus");
        Bind(ModemStartComm, "ModemStartComm");
        Bind(ModemFreeBuffer, "ModemFreeBuffer");
    }
};

// Stands in for the line callback. The tests judge return values and output arguments, so events
// can be dropped.
void Ignore(uint32_t, uint32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {}

// Gives each test its own directory for the line script and the machine keys, announced through
// environment variables. SetUp sets them before a test body can call Load.
class ModemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/kvn_modem_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
        fs::create_directories(m_dir + "/lines");
        fs::create_directories(m_dir + "/keys");
        ::setenv("KVN_TELSIM_DIR", (m_dir + "/lines").c_str(), 1);
        ::setenv(kvn::KeyStore::kMachineRootVariable, (m_dir + "/keys").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    // Opening the stream truncates the file, so a second call replaces the earlier script. The
    // temporary stream is closed at the end of the statement, before the library can read the
    // file.
    void Define(const std::string& text) { std::ofstream(m_dir + "/lines/lines.txt") << text; }

    std::string m_dir;
    Modem m;
};

// The registry entries of a modem on a port, as the device manager writes them.
void WriteModemKeys(kvn::KeyStore& store, const std::string& index, const std::string& friendly,
                    const std::string& port)
{
    const auto root = kvn::KeyRoot::Machine;
    // Three zeros go before the index, so a one-digit index gives a four-digit key: "0" becomes
    // 0000 in both paths. The entries form a chain: enum value to instance, its Driver value to
    // the class key, and there the name and port. The caller writes the Count value itself.
    const std::string instance = "Root\\MODEM\\000" + index;
    const std::string driver = "{4D36E96D-E325-11CE-BFC1-08002BE10318}\\000" + index;
    store.SetString(root, "system\\currentcontrolset\\services\\modem\\enum", index, instance);
    store.SetString(root, "system\\currentcontrolset\\enum\\" + instance, "Driver", driver);
    store.SetString(root, "system\\currentcontrolset\\Control\\Class\\" + driver, "FriendlyName", friendly);
    store.SetString(root, "system\\currentcontrolset\\Control\\Class\\" + driver, "AttachedTo", port);
}

TEST_F(ModemTest, ModemListTablesOverTheSimulation)
{
    Define("line 100 0x1 0x10 0x8 Sim Modem 100\n"
           "line 200 0x1 0x4 0x8 Voice Line 200\n"
           "line 300 0x1 0x10 0x8 Sim Modem 300\n"
           "line 400 0x1 0x10 0x8 Sim Modem 400\n"
           "needmore 100 2000\n");
    kvn::KeyStore store(m_dir + "/keys", m_dir + "/user");
    WriteModemKeys(store, "0", "Sim Modem 100", "COM3");
    WriteModemKeys(store, "1", "SIM MODEM 300", "COM7");
    store.SetDword(kvn::KeyRoot::Machine, "system\\currentcontrolset\\services\\modem\\enum", "Count", 2);
    m.Load(std::string(KVN_PLUGIN_DIR) + "/libkvmodem.so");
    EXPECT_EQ(m.ModemVersion(), 2);
    EXPECT_EQ(m.ModemGetModemList(), nullptr); // not initialised

    // Starts at a number the script cannot produce, so the checks show that the call wrote it.
    uint32_t count = 99;
    ASSERT_EQ(m.ModemLineInitialize(Ignore, &count, nullptr), 0);
    EXPECT_EQ(count, 4u);
    // A second initialise succeeds but reports no lines: count goes from 99 to 0, not to 4.
    count = 99;
    EXPECT_EQ(m.ModemLineInitialize(Ignore, &count, nullptr), 0);
    EXPECT_EQ(count, 0u);

    char** list = m.ModemGetModemList();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> entries;
    for (char** e = list; *e; ++e) {
        // An entry is two strings back to back, the name and the port, and the length spans both:
        // 13 + 1 + 1 = 15 for "Sim Modem 100" with "3". The caller owns the entries as well as the
        // array.
        entries.emplace_back(*e, std::strlen(*e) + 1 + std::strlen(*e + std::strlen(*e) + 1));
        std::free(*e);
    }
    std::free(list);
    using namespace std::string_literals;
    EXPECT_EQ(entries, (std::vector<std::string>{"Sim Modem 100\0"s "3", "Sim Modem 300\0"s, "Sim Modem 400\0"s}));

    // A block that needs more than its first size is read again.
    uint32_t version = 0;
    // A null block makes the library allocate one. Later calls hand the block back and go on with
    // the returned pointer.
    LINEDEVCAPS* caps = m.ModemLineGetDevCaps(nullptr, 0, &version);
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(version, LINE_API_VERSION_1_4);
    EXPECT_GT(caps->dwTotalSize, kvn::modem::kDevCapsSize);
    EXPECT_EQ(caps->dwTotalSize, caps->dwNeededSize);
    EXPECT_STREQ(reinterpret_cast<const char*>(caps) + caps->dwLineNameOffset, "Sim Modem 100");
    EXPECT_TRUE(m.ModemVerifyUsableLine(0, version, caps));
    caps = m.ModemLineGetDevCaps(caps, 1, &version);
    ASSERT_NE(caps, nullptr);
    EXPECT_FALSE(m.ModemVerifyUsableLine(1, version, caps)); // no data-modem media mode
    // The script's four lines are devices 0 to 3, so 9 names none.
    EXPECT_EQ(m.ModemLineGetDevCaps(caps, 9, &version), nullptr);

    EXPECT_TRUE(m.ModemShutdown());
    EXPECT_EQ(m.ModemGetModemList(), nullptr);
}

TEST_F(ModemTest, CallParamsHoldTheOriginatingAddressAtOffset112)
{
    m.Load(std::string(KVN_PLUGIN_DIR) + "/libkvmodem.so");
    uint8_t* params = m.ModemCreateCallParams(nullptr, "123");
    ASSERT_NE(params, nullptr);
    // Reads the block in order: five fields are checked up to byte 28, counting the 8 skipped, the
    // skip of 20 leads to the size at 48 and the offset at 52, and the skip of 56 leads to the
    // text at 112. With "123" and its NUL the total is 112 + 4 = 116.
    kvn::ByteReader r(std::span<const uint8_t>(params, 116));
    EXPECT_EQ(r.u32le(), 116u);                       // total size
    EXPECT_EQ(r.u32le(), LINEBEARERMODE_VOICE);       // bearer mode
    r.skip(8);
    EXPECT_EQ(r.u32le(), LINEMEDIAMODE_DATAMODEM);    // media mode
    EXPECT_EQ(r.u32le(), LINECALLPARAMFLAGS_IDLE);    // flags
    EXPECT_EQ(r.u32le(), LINEADDRESSMODE_ADDRESSID);  // address mode
    r.skip(20);
    EXPECT_EQ(r.u32le(), 4u);                         // originating address size
    EXPECT_EQ(r.u32le(), 112u);                       // and offset
    r.skip(56);
    // The four bytes include the NUL, so the expected string is built with an explicit length.
    EXPECT_EQ(r.text(4), std::string("123", 4));
    EXPECT_TRUE(r.ok());
    // A null text is empty; the block is reused.
    params = m.ModemCreateCallParams(params, nullptr);
    ASSERT_NE(params, nullptr);
    // An empty text still takes its NUL: 112 + 1 = 113. The total size comes first in
    // little-endian order, so its low byte is params[0].
    EXPECT_EQ(params[0], 113);
    EXPECT_TRUE(m.ModemFreeBuffer(params));
}

TEST_F(ModemTest, ShutdownGivesUpAfterAHundredFailures)
{
    Define("line 100 0x1 0x10 0x8 Sim Modem 100\nshutdownfails 100\n");
    m.Load(std::string(KVN_PLUGIN_DIR) + "/libkvmodem.so");
    uint32_t count = 0;
    ASSERT_EQ(m.ModemLineInitialize(Ignore, &count, nullptr), 0);
    // Shutting down reports success although the layer refused each try.
    EXPECT_TRUE(m.ModemShutdown());
    // The layer refused exactly a hundred times: the next try is the first
    // that succeeds.
    void* layer = ::dlopen((std::string(KVN_PLUGIN_DIR) + "/libkvtelsim.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(layer, nullptr);
    // dlopen of a library that is already loaded gives the same instance, so this call shares the
    // layer's count of refusals. Had ModemShutdown stopped after 99 tries, the direct call below
    // would be the hundredth refusal.
    auto lineShutdown = reinterpret_cast<PFN_lineShutdown>(::dlsym(layer, "lineShutdown"));
    ASSERT_NE(lineShutdown, nullptr);
    EXPECT_EQ(lineShutdown(1), 0); // the first handle the layer gives out
    ::dlclose(layer);
    // Initialised again after a shut-down.
    Define("line 100 0x1 0x10 0x8 Sim Modem 100\n");
    ASSERT_EQ(m.ModemLineInitialize(Ignore, &count, nullptr), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(m.ModemShutdown());
}

TEST_F(ModemTest, EveryCallAnswersUnavailableWithoutTheLayer)
{
    for (const bool scripted : {true, false}) {
        SCOPED_TRACE(scripted ? "the layer says it is unavailable" : "the layer's library is missing");
        std::string path = std::string(KVN_PLUGIN_DIR) + "/libkvmodem.so";
        if (scripted) {
            Define("line 100 0x1 0x10 0x8 Sim Modem 100\nunavailable\n");
        } else {
            fs::create_directories(m_dir + "/alone");
            // The copy sits in a directory of its own, without the layer's library beside it.
            path = m_dir + "/alone/libkvmodem.so";
            fs::copy_file(std::string(KVN_PLUGIN_DIR) + "/libkvmodem.so", path);
        }
        m.Load(path);
        const int32_t unavailable = static_cast<int32_t>(LINEERR_OPERATIONUNAVAIL);
        uint32_t count = 7;
        HLINE line = 0;
        HCALL call = 0;
        EXPECT_EQ(m.ModemLineInitialize(Ignore, &count, nullptr), unavailable);
        EXPECT_EQ(count, 0u);
        // A failed initialise must not count as done: a repeat gives the error again, not the 0 of
        // an initialised library.
        EXPECT_EQ(m.ModemLineInitialize(Ignore, &count, nullptr), unavailable);
        EXPECT_EQ(m.ModemLineOpen(0, &line, LINE_API_VERSION_1_4, 1, 16), unavailable);
        EXPECT_EQ(m.ModemLineMakeCall(1, &call, "100", nullptr), unavailable);
        EXPECT_EQ(m.ModemLineAnswer(1), unavailable);
        EXPECT_EQ(m.ModemLineDrop(1, nullptr, 0), unavailable);
        EXPECT_EQ(m.ModemLineGetCallStatus(nullptr, 1), nullptr);
        EXPECT_TRUE(m.ModemShutdown());
        ::dlclose(m.handle);
    }
}

TEST_F(ModemTest, DataChannelIsATtyOrAStreamSocket)
{
    m.Load(std::string(KVN_PLUGIN_DIR) + "/libkvmodem.so");
    KvModemOverlapped overlapped;
    uint32_t mask = 0;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(m.ModemStartComm(pair[0], &overlapped, &mask));
    // A successful start leaves the event mask in the overlapped structure and marks it as armed.
    EXPECT_EQ(overlapped.eventMask, KVMODEM_EV_ERR);
    EXPECT_EQ(overlapped.armed, 1u);
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    EXPECT_FALSE(m.ModemStartComm(pair[0], &overlapped, &mask));
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_EQ(::pipe(pair), 0);
    EXPECT_FALSE(m.ModemStartComm(pair[0], &overlapped, &mask));
    ::close(pair[0]);
    ::close(pair[1]);
    // O_NOCTTY keeps the terminal from becoming the test process's controlling one. The slave side
    // can be opened only after grantpt and unlockpt.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    EXPECT_TRUE(m.ModemStartComm(tty, &overlapped, &mask));
    ::close(tty);
    ::close(master);
    EXPECT_FALSE(m.ModemStartComm(-1, &overlapped, &mask));
}

} // namespace
