// kvclient.dat: the archive layout against images built value by value,
// older own versions, a refused newer file, saving, and the command line's
// effect on the configuration.
#include "client/client_command_line.h"
#include "client/client_config.h"

#include "acp/acp.h"
#include "basui/test_support.h"
#include "config/config_test_image.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using kvn::test::Bytes;
using kvn::test::ExpectedImage;
using kvn_test::LogCapture;

// Numbers of classes already written, for ClassTag. Going by the archive format, each new class
// record and each object takes the next number from 1: configuration class 1 and object 2, log
// settings 3 and 4, keyboard 5 and 6, so the server class is 7, the first server 8 and the TCP/IP
// class 9. An object or class added earlier in FourServerImage shifts these numbers.
constexpr uint16_t kConfigClass = 1;
constexpr uint16_t kServerClass = 7;
constexpr uint16_t kTcpipClass = 9;

// Writes log settings in own version 2. The 2 in the class record and the 2 after it are separate
// numbers: the second is the object's own version, the one that varies in the test of older
// versions.
void LogSettings(ExpectedImage& e, const std::string& file, uint32_t level, bool on, uint32_t mb, uint32_t days)
{
    e.NewClass("CLogCfg", 2).U32(2).Str(file).U32(level).Flag(on).U32(mb).U32(days);
}

// Writes the port usage table that ends a configuration: a count of 33, then entries 0 to 32. The
// default of 99 equals no index, so all entries are 0; with 4, entry 4 alone is 1.
void CommPorts(ExpectedImage& e, uint32_t taken = 99)
{
    e.U16(33);
    for (uint32_t i = 0; i < 33; ++i)
        e.U32(i == taken ? 1 : 0);
}

// Two TCP/IP servers, a serial and a modem server, keyboard and font.
Bytes FourServerImage()
{
    // The order of the calls is the file layout, so a value moved here no longer matches what the
    // reader expects. PROD introduces the server and TCP/IP classes with full records; later
    // servers refer back to them by number.
    ExpectedImage e;
    e.NewClass("CKvnClientConfig", 3).U32(3).U32(7);
    LogSettings(e, "/opt/kvn/logs/kvclient.log", 6, true, 20, 3);
    e.NewClass("CKeyboardCfg", 2).U32(2).U32(3).U32(2);
    e.Str("DejaVu Sans Mono");
    e.U16(4);
    e.NewClass("CServerDescriptor", 3).U32(3).Str("PROD").Str("Production").U32(1).U32(1).U32(0);
    e.NewClass("CSvrConTcpIp", 1).U32(1).U32(2).U32(1).Str("prod.example.com").U32(1035);
    e.ClassTag(kServerClass).U32(3).Str("TEST").Str("").U32(0).U32(1).U32(1);
    e.ClassTag(kTcpipClass).U32(1).U32(2).U32(1).Str("10.1.2.3").U32(2000);
    e.ClassTag(kServerClass).U32(3).Str("LAB").Str("Serial line").U32(0).U32(0).U32(0);
    e.NewClass("CSvrConSerial", 1).U32(1).U32(3).U32(1);
    e.NewClass("CSerialCfg", 1).U32(1).U32(4).U32(9600).U32(7).U32(2).U32(1).U32(2).Flag(false);
    e.ClassTag(kServerClass).U32(3).Str("DIAL").Str("Modem").U32(0).U32(0).U32(0);
    e.NewClass("CSvrConModem", 1).U32(1).U32(4).U32(1).Str("Hayes 56K").Str("5551234");
    // Marks port 4 as used, which the round trip test looks up with CommPortCheckUsage(4).
    CommPorts(e, 4);
    return e.b;
}

// Gives each test a fresh folder and log capture, so no file or log line from one test can satisfy
// another. SetUp only chooses the path; a test that wants a file writes it itself.
class ClientConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = kvn_test::MakeTempFolder();
        m_path = m_dir + "/kvclient.dat";
    }
    void TearDown() override
    {
        // The file goes first because rmdir removes only an empty folder. A test that never made
        // the file is fine, since the result is ignored.
        std::remove(m_path.c_str());
        ::rmdir(m_dir.c_str());
    }
    Bytes FileBytes() const
    {
        const std::string text = kvn_test::ReadFile(m_path);
        return Bytes(text.begin(), text.end());
    }
    void WriteBytes(const Bytes& bytes) const
    {
        kvn_test::WriteFile(m_path, std::string(bytes.begin(), bytes.end()));
    }
    // Takes its argument by value because ScrambleImage works in place: the caller's plain image
    // stays usable for later comparisons.
    static Bytes Scrambled(Bytes bytes)
    {
        CAcp::ScrambleImage(bytes.data(), bytes.size());
        return bytes;
    }

    LogCapture m_log;
    std::string m_dir;
    std::string m_path;
};

TEST_F(ClientConfigFile, FourServersRoundTripByteForByte)
{
    const Bytes golden = FourServerImage();
    WriteBytes(Scrambled(golden));
    kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(m_path);
    // Stops here if the reader fell back to defaults, with the captured log as explanation; the
    // server indexes below would otherwise run past an empty list.
    ASSERT_FALSE(load.defaults) << m_log.Text();
    const CKvnClientConfig& config = *load.config;

    ASSERT_EQ(config.GetServerCount(), 4);
    const auto& servers = config.GetServers();
    EXPECT_EQ(servers[0]->m_strDescription, "Production");
    EXPECT_EQ(servers[0]->m_nEnableAutoConnect, 1u);
    // Server 1 was written with back references for both its classes, so this cast also checks
    // that they resolve to the right types.
    const auto* tcpip = dynamic_cast<const CSvrConTcpIp*>(servers[1]->GetConnection());
    ASSERT_NE(tcpip, nullptr);
    EXPECT_EQ(tcpip->m_strHost, "10.1.2.3");
    EXPECT_EQ(tcpip->m_nPort, 2000u);
    const auto* serial = dynamic_cast<const CSvrConSerial*>(servers[2]->GetConnection());
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->GetType(), SVRCON_SERIAL);
    EXPECT_EQ(serial->m_pSerialCfg->m_nBaudRate, 9600u);
    const auto* modem = dynamic_cast<const CSvrConModem*>(servers[3]->GetConnection());
    ASSERT_NE(modem, nullptr);
    EXPECT_EQ(modem->m_strPhoneNumber, "5551234");
    CKeyboardCfg keyboard;
    config.GetKeyboardCfg(keyboard);
    EXPECT_EQ(keyboard.m_nKeyboardType, 3u);
    std::string font;
    config.GetSessionFont(font);
    EXPECT_EQ(font, "DejaVu Sans Mono");
    EXPECT_EQ(config.CommPortCheckUsage(4), 1u);

    // Comparing whole images covers the fields not checked one by one above, such as the serial
    // line's other settings.
    EXPECT_EQ(kvn::StoreConfigImage(config), Scrambled(golden));
    // Removes the file the test wrote itself, so the bytes compared next can only come from the
    // save.
    std::remove(m_path.c_str());
    ASSERT_TRUE(kvn::SaveClientConfigFile(m_path, config).ok());
    EXPECT_EQ(FileBytes(), Scrambled(golden));
}

TEST_F(ClientConfigFile, FirstStartCreatesAnEmptyFileThenSavesScrambledDefaults)
{
    // Loading a missing file creates it and then fails to read it, as it is empty. That gives
    // openError 0 together with defaults, unlike a file that cannot be opened at all.
    kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(m_path);
    ASSERT_EQ(load.openError, 0);
    ASSERT_TRUE(load.defaults);
    EXPECT_TRUE(FileBytes().empty()); // created, left empty until a save
    EXPECT_TRUE(m_log.Has("Serialization failure."));

    // Spells out the defaults of a new configuration: log level 2, switched on, 50 MB, 7 days,
    // keyboard type 1 and language 2, no servers and no port in use. Changing a default in the
    // classes means changing it here.
    ExpectedImage plain;
    plain.NewClass("CKvnClientConfig", 3).U32(3).U32(7);
    LogSettings(plain, "", 2, true, 50, 7);
    plain.NewClass("CKeyboardCfg", 2).U32(2).U32(1).U32(2);
    plain.Str("Lucida Console").U16(0);
    CommPorts(plain);

    ASSERT_TRUE(kvn::SaveClientConfigFile(m_path, *load.config).ok());
    const Bytes file = FileBytes();
    // The file starts with the scrambled class record, not the plain one.
    ASSERT_EQ(file.size(), plain.b.size());
    // The first 22 bytes are the class record: a 2-byte new-class mark, a 2-byte schema, a 2-byte
    // name length and the 16 letters of CKvnClientConfig. The size check above keeps both ranges
    // inside their buffers.
    EXPECT_NE(Bytes(file.begin(), file.begin() + 22), Bytes(plain.b.begin(), plain.b.begin() + 22));
    EXPECT_EQ(file, Scrambled(plain.b));

    // A plain image of the same configuration is read as it is.
    WriteBytes(plain.b);
    kvn::ClientConfigLoad again = kvn::LoadClientConfigFile(m_path);
    EXPECT_FALSE(again.defaults);
    // The reader takes plain and scrambled images, but storing gives the scrambled form again, so
    // a plain file becomes scrambled at its next save.
    EXPECT_EQ(kvn::StoreConfigImage(*again.config), Scrambled(plain.b));
}

TEST_F(ClientConfigFile, OlderOwnVersionsLoadWithTheDefaultsOfANewObject)
{
    ExpectedImage e;
    // The class record keeps schema 3; only the own versions, 1 and 5, are old. With these the
    // image goes from the log settings straight to the servers, without keyboard or font.
    e.NewClass("CKvnClientConfig", 3).U32(1).U32(5);
    // Own version 1 of the log settings ends after the on flag, so size and days must come from
    // the defaults, 50 and 7.
    e.NewClass("CLogCfg", 2).U32(1).Str("old.log").U32(4).Flag(false);
    e.U16(1);
    // Own version 1 of a server has only name and description before its connection; the three
    // automatic flags must then be 0.
    e.NewClass("CServerDescriptor", 3).U32(1).Str("OLD").Str("v1");
    e.NewClass("CSvrConIpc", 1).U32(1).U32(1).U32(1);
    e.U16(2).U32(0).U32(1);
    WriteBytes(e.b);

    kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(m_path);
    ASSERT_FALSE(load.defaults) << m_log.Text();
    const CKvnClientConfig& config = *load.config;
    CKeyboardCfg keyboard;
    config.GetKeyboardCfg(keyboard);
    EXPECT_EQ(keyboard.m_nKeyboardType, 1u);
    EXPECT_EQ(keyboard.m_nKeyboardLanguage, 2u);
    std::string font;
    config.GetSessionFont(font);
    EXPECT_EQ(font, "Lucida Console");
    CLogCfg log;
    config.GetClientLog(log);
    EXPECT_EQ(log.m_strFileName, "old.log");
    EXPECT_EQ(log.m_nMaxSizeMb, 50u);
    EXPECT_EQ(log.m_nRecycleDays, 7u);
    const CServerDescriptor& server = *config.GetServers().at(0);
    EXPECT_EQ(server.m_nEnableAutoConnect, 0u);
    EXPECT_EQ(server.m_nEnableAutoLogon, 0u);
    EXPECT_EQ(server.m_nEnableAutoSelect, 0u);
    EXPECT_EQ(server.GetConnection()->GetType(), SVRCON_IPC);
    // The two-entry usage table read is kept and written back as it was.
    EXPECT_EQ(config.CommPortCheckUsage(1), 1u);
    // Port 2 lies past the end of the two-entry table, whose indexes are 0 and 1, and counts as
    // unused instead of being read out of bounds.
    EXPECT_EQ(config.CommPortCheckUsage(2), 0u);
    std::vector<uint32_t> usage;
    config.CommPortGetAll(usage);
    EXPECT_EQ(usage.size(), 2u);
    // Saved again, everything carries the newest own versions.
    EXPECT_EQ(config.m_nVersion, 3u);
    EXPECT_EQ(config.m_nConfigVersion, 7u);
    EXPECT_EQ(server.m_nVersion, 3u);
}

TEST_F(ClientConfigFile, NewerOrDamagedFilesGiveTheDefaultsAndStayUntouched)
{
    // The second number, 8, is one above the configuration version 7 that this program writes.
    ExpectedImage newer;
    newer.NewClass("CKvnClientConfig", 3).U32(3).U32(8);
    LogSettings(newer, "x.log", 2, true, 50, 7);
    const Bytes whole = FourServerImage();
    // Cuts into the port table at the end: 10 bytes are its last two 4-byte entries and half of
    // the one before.
    const Bytes truncated(whole.begin(), whole.end() - 10);
    for (const Bytes& image : {newer.b, Scrambled(newer.b), truncated}) {
        SCOPED_TRACE(image.size());
        WriteBytes(image);
        // The log capture spans all three images, so the count is taken before each load and must
        // grow by exactly one.
        const size_t failures = m_log.Count("Serialization failure.");
        kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(m_path);
        EXPECT_TRUE(load.defaults);
        ASSERT_TRUE(load.config);
        EXPECT_EQ(load.config->GetServerCount(), 0);
        EXPECT_EQ(m_log.Count("Serialization failure."), failures + 1);
        // Falling back to defaults must not write them: the file on disk stays byte for byte what
        // it was.
        EXPECT_EQ(FileBytes(), image);
    }
}

TEST_F(ClientConfigFile, ServerWithoutConnectionReadsBackAsWritten)
{
    ExpectedImage nullConnection;
    nullConnection.NewClass("CKvnClientConfig", 3).U32(3).U32(7);
    LogSettings(nullConnection, "", 2, true, 50, 7);
    nullConnection.NewClass("CKeyboardCfg", 2).U32(2).U32(1).U32(2).Str("f").U16(1);
    // Null takes the place of the connection object. The reader must accept it as a server without
    // a connection, and the writer must put the same null back.
    nullConnection.NewClass("CServerDescriptor", 3).U32(3).Str("S").Str("").U32(0).U32(0).U32(0).Null();
    CommPorts(nullConnection);

    WriteBytes(nullConnection.b);
    kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(m_path);
    ASSERT_FALSE(load.defaults) << m_log.Text();
    ASSERT_EQ(load.config->GetServerCount(), 1);
    EXPECT_EQ(load.config->GetServers()[0]->GetConnection(), nullptr);
    EXPECT_EQ(kvn::StoreConfigImage(*load.config), Scrambled(nullConnection.b));
}

TEST_F(ClientConfigFile, ShrunkenConfigurationLeavesAShorterFile)
{
    WriteBytes(FourServerImage());
    kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(m_path);
    ASSERT_FALSE(load.defaults);
    CKvnClientConfig& config = *load.config;
    // Saves once before measuring, so both sizes compared below come from the program's own
    // writer.
    ASSERT_TRUE(kvn::SaveClientConfigFile(m_path, config).ok());
    const size_t before = FileBytes().size();

    size_t index = 0;
    // The servers are PROD, TEST, LAB and DIAL, so LAB is index 2. Removing it and then index 0
    // leaves TEST and DIAL; index 5 is then out of range and removes nothing.
    ASSERT_TRUE(config.FindServerIndexByName("LAB", index));
    EXPECT_TRUE(config.RemoveServer(index));
    EXPECT_TRUE(config.RemoveServer(0));
    EXPECT_FALSE(config.RemoveServer(5));
    EXPECT_EQ(config.GetServerCount(), 2);
    ASSERT_TRUE(kvn::SaveClientConfigFile(m_path, config).ok());
    const Bytes after = FileBytes();
    EXPECT_LT(after.size(), before);
    // Equality with a fresh image shows that the save cut the old file to the new length; leftover
    // bytes of the longer file would remain at the end.
    EXPECT_EQ(after, kvn::StoreConfigImage(config));
}

TEST_F(ClientConfigFile, FolderThatCannotHoldTheFileIsReported)
{
    // A load can create the file but not the folders above it. The result is then an error code
    // and no configuration at all, not defaults, so callers must test openError before using
    // config.
    const std::string missing = m_dir + "/no/such/kvclient.dat";
    const kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(missing);
    EXPECT_EQ(load.openError, ENOENT);
    EXPECT_FALSE(load.config);

    CKvnClientConfig fresh;
    const kvn::ConfigSaveResult result = kvn::SaveClientConfigFile(missing, fresh);
    EXPECT_EQ(result.fileError, ENOENT);
    EXPECT_TRUE(m_log.Has("Client configuration write failure."));
}

TEST(ClientConfig, CommandLineMarksOrAddsTheServer)
{
    auto tcpip = [](const std::string& name, const std::string& host) {
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = name;
        auto connection = std::make_unique<CSvrConTcpIp>();
        connection->m_strHost = host;
        server->SetConnection(std::move(connection));
        return server;
    };
    // Each case starts from three servers; an expected count of 4 means the command line added
    // one.
    const struct {
        std::vector<const char*> args;
        const char* marked; // name of the marked server
        int32_t servers;
    } cases[] = {
        {{"-Hhost1"}, "host1", 3},          // by name before any host match
        {{"-Hhost2"}, "byhost", 3},         // by TCP/IP host
        {{"-Hhost2", "-NI"}, "host2", 4},   // local pipe: host does not count
        {{"-Hhost2", "-MN"}, "host2", 4},   // modem: the same
        {{"-HHOST1"}, "HOST1", 4},          // names compare exactly
        {{"-Ctom"}, nullptr, 3},            // no host: nothing marked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        CKvnClientConfig config;
        config.AddServer(tcpip("byhost", "host2"));
        config.AddServer(tcpip("host1", "elsewhere"));
        // The host host1 belongs to this server while the name belongs to the one before, so the
        // first case shows that a name match wins over a host match.
        config.AddServer(tcpip("other", "host1"));
        std::vector<const char*> argv{"kvclient"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CClientCommandLine line;
        line.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_TRUE(config.Init(&line));
        EXPECT_EQ(config.GetServerCount(), c.servers);
        // Counts marks over all servers, so a second server marked by mistake fails even when the
        // expected one is marked.
        int marks = 0;
        for (const auto& server : config.GetServers())
            marks += server->m_bCmdlineServer ? 1 : 0;
        EXPECT_EQ(marks, c.marked ? 1 : 0);
        if (!c.marked)
            continue;
        const CServerDescriptor* marked = config.FindServerByName(c.marked);
        ASSERT_NE(marked, nullptr);
        EXPECT_TRUE(marked->m_bCmdlineServer);
        if (c.servers == 4) {
            // The added server: a TCP/IP connection with empty host, port 1035.
            const auto* added = dynamic_cast<const CSvrConTcpIp*>(marked->GetConnection());
            ASSERT_NE(added, nullptr);
            EXPECT_EQ(added->m_strHost, "");
            EXPECT_EQ(added->m_nPort, 1035u);
            EXPECT_EQ(marked->m_nEnableAutoConnect + marked->m_nEnableAutoLogon + marked->m_nEnableAutoSelect, 0u);
        }
    }
}

TEST(ClientConfig, KeyboardOptionAndCommPortTable)
{
    const struct {
        const char* option;
        uint32_t type;
    } options[] = {{"qel3270b", 3}, {"QEL3270A", 2}, {"kb3270", 5}, {"HobType7", 4}, {"XYZ", 1}};
    for (const auto& c : options) {
        SCOPED_TRACE(c.option);
        const std::string arg = std::string("-K") + c.option;
        const char* argv[] = {"kvclient", arg.c_str()};
        CClientCommandLine line;
        line.ParseCommandLine(2, argv);
        CKvnClientConfig config;
        CKeyboardCfg keyboard;
        // No option in the table gives 7, so a type left unchanged would show, even for the
        // unknown XYZ, which must give 1.
        keyboard.m_nKeyboardType = 7;
        config.SetKeyboardCfg(keyboard);
        config.Init(&line);
        config.GetKeyboardCfg(keyboard);
        EXPECT_EQ(keyboard.m_nKeyboardType, c.type);
    }
    // Without an option the type stays.
    CKeyboardCfg keyboard;
    keyboard.m_nKeyboardType = 7;
    CClientCommandLine none;
    // Init returns false when there is no option to apply, and a null command line is treated the
    // same way.
    EXPECT_FALSE(keyboard.Init(&none));
    EXPECT_FALSE(keyboard.Init(nullptr));
    EXPECT_EQ(keyboard.m_nKeyboardType, 7u);

    CKvnClientConfig config;
    // The new table covers 0 to 32, all unused; -1, 33 and 40 lie outside it and must also answer
    // 0.
    for (int32_t port : {-1, 0, 1, 32, 33, 40})
        EXPECT_EQ(config.CommPortCheckUsage(port), 0u) << port;
}

TEST(ClientConfig, ProcessWideObjectAndServerCopy)
{
    {
        // The first object registers itself and the second does not replace it. Once both are
        // destroyed the registration must be null, or it would point at a dead object.
        CKvnClientConfig first;
        CKvnClientConfig second;
        EXPECT_EQ(CKvnClientConfig::GetRegistered(), &first);
    }
    EXPECT_EQ(CKvnClientConfig::GetRegistered(), nullptr);

    CServerDescriptor serial;
    serial.m_strName = "LAB";
    auto line = std::make_unique<CSvrConSerial>();
    line->m_pSerialCfg->m_nComPort = 3;
    serial.SetConnection(std::move(line));
    serial.m_hServer = 77; // run-time fields are not copied

    CServerDescriptor target;
    target.m_strName = "OLD";
    target.m_nEnableAutoLogon = 1;
    // The target starts with another kind of connection, so Copy must replace the object, not just
    // its fields.
    target.SetConnection(std::make_unique<CSvrConTcpIp>());
    target.Copy(serial);
    const auto* copied = dynamic_cast<const CSvrConSerial*>(target.GetConnection());
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, serial.GetConnection()); // its own object
    EXPECT_EQ(copied->m_pSerialCfg->m_nComPort, 3u);
    // The nested serial settings must be separate too; sharing them would let an edit of the copy
    // change the original.
    EXPECT_NE(copied->m_pSerialCfg.get(), dynamic_cast<const CSvrConSerial*>(serial.GetConnection())->m_pSerialCfg.get());
    EXPECT_EQ(target.m_strName, "LAB");
    EXPECT_EQ(target.m_nEnableAutoLogon, 0u);
    EXPECT_EQ(target.m_hServer, 0u);

    CServerDescriptor empty;
    // Copying a server without a connection must drop the target's own one, not keep the old
    // serial line.
    target.Copy(empty);
    EXPECT_EQ(target.GetConnection(), nullptr);
}

// The duplicate-link check's look-up: the connection whose true name is
// the server's reported name, among the connected servers only. A server
// without a name of its own matches none: neither the connections not
// connected nor the connecting one (their true names are empty).
TEST(ClientConfig, ServerByTrueNameMatchesConnectedServersOnly)
{
    CKvnClientConfig config;
    for (const char* name : {"first", "second", "third"}) {
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = name;
        config.AddServer(std::move(server));
    }
    // The references stay good because the list holds pointers and no server is added or removed
    // after this.
    CServerDescriptor& second = *config.GetServers()[1];
    CServerDescriptor& third = *config.GetServers()[2];
    second.m_strTrueName = "PRIMARY";
    second.m_bConnected = true;
    LogCapture errors;
    // With this threshold the capture takes only lines of error level or more serious, so finding
    // the text also proves its level.
    errors.Log().SetThreshold(LOG_ERROR);
    EXPECT_EQ(config.FindServerByTrueName("PRIMARY"), &second);
    EXPECT_TRUE(errors.Has("Found matching server true name: PRIMARY for currently connected server: second"))
        << "a real duplicate is logged at error level";
    EXPECT_EQ(config.FindServerByTrueName("primary"), nullptr);
    EXPECT_EQ(config.FindServerByTrueName(""), nullptr);

    third.m_bConnected = true; // connecting to a server without a name of its own
    const size_t before = errors.Count("Found matching server true name");
    EXPECT_EQ(config.FindServerByTrueName(""), nullptr) << "a nameless server is no duplicate of itself";
    EXPECT_EQ(errors.Count("Found matching server true name"), before) << "no error-level line";
    // The true name stays PRIMARY; clearing the flag alone must end the match.
    second.m_bConnected = false;
    EXPECT_EQ(config.FindServerByTrueName("PRIMARY"), nullptr);
}

} // namespace
