// kvdatdump on temporary folders: the version table, the older product's
// scrambled image, and a configuration written by the configuration classes
// (names in lower case) with its report sections and KVServer.TXT.
#include "tools/datdump/dat_dump.h"

#include "acp/acp.h"
#include "config/class_cfg.h"
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using kvn::datdump::DumpMain;

namespace {

// Gives each test its own temporary folder and runs the whole program in process, with the report
// captured as a string. Files go in and out as raw bytes, so scrambled images can be compared
// exactly.
class DatDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/datdumpXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    int Run(std::string& output, const std::vector<std::string>& args) {
        // The program name fills argv[0], so an empty args gives argc 1. The other entries point
        // into args, which outlives the call.
        std::vector<const char*> argv{"kvdatdump"};
        for (const auto& a : args) argv.push_back(a.c_str());
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        const int code = DumpMain(static_cast<int>(argv.size()), argv.data(), out);
        // The stream must be closed before buf and len are read: open_memstream guarantees them
        // only after a flush or close. The buffer then belongs to the caller, hence the free
        // below.
        std::fclose(out);
        output.assign(buf, len);
        std::free(buf);
        return code;
    }
    // Passes the folder without a trailing slash, so DumpMain has to add one.
    int Run(std::string& output) { return Run(output, {m_dir}); }

    void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before a following Run. An existing file of that name is replaced.
        std::ofstream(m_dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<uint8_t> Read(const std::string& name) {
        std::ifstream in(m_dir + "/" + name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::string m_dir;
};

// An unscrambled older image: every slot empty, then the given slots.
std::vector<uint8_t> OldImage() {
    std::vector<uint8_t> image(kvn::datdump::kOldImageSize, 0);
    // The first three bytes are what the report prints as the file version.
    std::memcpy(image.data(), "280", 3);
    for (int i = 0; i < kvn::datdump::kOldSlotCount; ++i) {
        uint8_t* s = image.data() + kvn::datdump::kOldSlotOffset + i * kvn::datdump::kOldSlotSize;
        // Blanks first, then the markers: 'D' at 33, 'W' at 74 and 'N' at 86 to 89 are exactly
        // what SlotEmpty asks for beside the blanks. Changing any of them makes the slot count as
        // used.
        std::memset(s, ' ', kvn::datdump::kOldSlotSize);
        s[33] = 'D';
        s[74] = 'W';
        std::memset(s + 86, 'N', 4);
    }
    return image;
}

// Numbers start at 1, as in the report: slot 1 is at offset 32268 and slot 3 at 32268 + 2 * 102 =
// 32472. The pointer goes into the vector, so it is lost if the image is reallocated.
uint8_t* Slot(std::vector<uint8_t>& image, int number) {
    return image.data() + kvn::datdump::kOldSlotOffset + (number - 1) * kvn::datdump::kOldSlotSize;
}

TEST_F(DatDumpTest, ArgumentsAndMissingFiles) {
    std::string out;
    // No folder at all: argc is 1.
    EXPECT_EQ(Run(out, {}), 1);
    EXPECT_EQ(out, "Directory location of KORVANED.DAT or KVSERVER.DAT file missing.\n"
                   "Only program argument is the location of the .DAT file.\n");
    // The folder exists but is empty, so both file names are listed as missing.
    EXPECT_EQ(Run(out), 1);
    EXPECT_EQ(out, "Directory " + m_dir + "/ does not contain\nFile : KORVANED.DAT, cannot continue!\n"
                   "File : KVSERVER.DAT, cannot continue!\n");
    // -? is the usage, as with every tool, not a folder named "-?".
    EXPECT_EQ(Run(out, {"-?"}), 0);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("kvdatdump: ", 0), 0u) << out;
    EXPECT_NE(out.find("kvdatdump [-?] folder"), std::string::npos) << out;
    EXPECT_NE(out.find("KVServer.TXT"), std::string::npos) << out;
}

TEST_F(DatDumpTest, VersionBySize) {
    EXPECT_STREQ(kvn::datdump::VersionOfSize(6042), "JX100");
    EXPECT_STREQ(kvn::datdump::VersionOfSize(55500), "JX270");
    EXPECT_STREQ(kvn::datdump::VersionOfSize(75955), "JX280");
    EXPECT_STREQ(kvn::datdump::VersionOfSize(75956), "KV100");

    std::string out;
    // The content does not matter here: the size alone names JX100, and the run stops before the
    // file is read.
    Write("KVServer.dat", std::vector<uint8_t>(6042, 'x'));
    EXPECT_EQ(Run(out), 1);
    EXPECT_EQ(out, "Selected DAT file is for Korvane OS/2 Version JX100\n"
                   "This program only supports Version JX280, cannot continue.\n");
    // 75955 bytes: this system's format (which then fails on the user file).
    Write("KVServer.dat", std::vector<uint8_t>(75955, 'x'));
    EXPECT_EQ(Run(out), 1);
    EXPECT_EQ(out.rfind("Processing DAT file : " + m_dir + "/KVServer.dat\n", 0), 0u) << out;
    EXPECT_NE(out.find("File : " + m_dir + "/KVUser.DAT could not be found, cannot continue\n"), std::string::npos)
        << out;
    // The text file is there although the run failed, because it is written before the user file
    // is looked for. Its length equals the input's.
    EXPECT_EQ(Read("KVServer.TXT").size(), 75955u);

    // An older file of a size outside the table is KV100: short, it fails.
    Write("KORVANED.DAT", std::vector<uint8_t>(1000, ' '));
    // 1000 bytes pass the version check as KV100 and fail only in DumpOld, which needs 75955.
    EXPECT_EQ(Run(out), 1);
    EXPECT_EQ(out, "Processing DAT file : " + m_dir + "/KORVANED.DAT\n"
                   "Error reading Korvane KORVANED.DAT file, cannot continue\n");
    // Long enough, it is read (beside a KVServer.dat: the older format wins).
    std::vector<uint8_t> image = OldImage();
    // Scrambled before the resize, so the 4045 bytes added to reach 80000 are outside the
    // scrambled part. The report is right only if DumpOld cuts them off before unscrambling.
    CAcp::ScrambleImage(image.data(), image.size());
    image.resize(80000, 0);
    Write("KORVANED.DAT", image);
    EXPECT_EQ(Run(out), 0);
    // The last slot reads as empty, so the unscrambling held through the end of the slot table.
    EXPECT_NE(out.find("Data for SLOT 400 is not used.\n"), std::string::npos);
}

TEST_F(DatDumpTest, OlderImageSlots) {
    std::vector<uint8_t> image = OldImage();
    uint8_t* dial = Slot(image, 1);
    std::memcpy(dial, "SMITH", 5);
    std::memcpy(dial + 34, "5551234", 7);
    dial[74] = 'V';
    dial[86] = 'Y';
    uint8_t* lan = Slot(image, 2); // blank name, LAN link: printed in full
    lan[33] = 'L';
    std::memcpy(lan + 34, "LAN1", 4);
    std::memcpy(lan + 50, "10.0.0.1", 8);
    uint8_t* odd = Slot(image, 3);
    std::memcpy(odd, "JONES", 5);
    // Neither 'D' nor 'L', so the report must show the invalid link type line in place of link
    // details.
    odd[33] = 'Q';
    // All slot edits have to be made before this, since the offsets hold plain text only until the
    // image is scrambled.
    CAcp::ScrambleImage(image.data(), image.size());
    Write("KORVANED.DAT", image);

    std::string out;
    ASSERT_EQ(Run(out), 0) << out;
    // Fields are printed at full width, so the blanks make up the difference: SMITH fills 5 of 25
    // characters and leaves 20, the phone 7 of 40 leaves 33, LAN1 4 of 16 leaves 12, and the
    // address 8 of 22 leaves 14.
    const std::string expected =
        "Processing DAT file : " + m_dir + "/KORVANED.DAT\n"
        "Korvane DAT File Version ......280\n"
        "User Record Slots ...............400\n"
        "Data for SLOT 1\n"
        "    UserName ........................SMITH" + std::string(20, ' ') + "\n"
        "    LinkType ........................D\n"
        "       COM_Link - phone ...............5551234" + std::string(33, ' ') + "\n"
        "       COM_Link - term_type ...........V\n"
        "    REXX_Access .....................Y\n"
        "    Can Disconnect ..................N\n"
        "    Can manually page ...............N\n"
        "    Can update Time of day clock ....N\n"
        "Data for SLOT 2\n"
        "    UserName ........................" + std::string(25, ' ') + "\n"
        "    LinkType ........................L\n"
        "       LAN_Link - name ................LAN1" + std::string(12, ' ') + "\n"
        "       LAN_Link - addr ................10.0.0.1" + std::string(14, ' ') + "\n"
        "    REXX_Access .....................N\n"
        "    Can Disconnect ..................N\n"
        "    Can manually page ...............N\n"
        "    Can update Time of day clock ....N\n"
        "Data for SLOT 3\n"
        "    UserName ........................JONES" + std::string(20, ' ') + "\n"
        "    LinkType ........................Q\n"
        "       INVALID LinkTYPE (D OR L ONLY)\n";
    // Compares the beginning only; the rest is covered by samples, as slots 4 to 400 all read
    // alike.
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_NE(out.find("Data for SLOT 4 is not used.\nData for SLOT 5 is not used.\n"), std::string::npos);
    // The last line is 31 characters with its newline, so nothing may follow slot 400.
    EXPECT_EQ(out.substr(out.size() - 31), "Data for SLOT 400 is not used.\n");
}

// A configuration written by the configuration classes.
void WriteConfiguration(const std::string& dir) {
    CSysCfg sys;
    sys.m_strServerName = "PRODSRV";
    // The report must then show COM3 as IN USE, and slot 16 from the next line as NOTAVAILABLE,
    // with the other ports and slots AVAILABLE.
    sys.CommPortRegisterUsage(3, 2);
    sys.Pci3270RegisterUsage(16, 1);

    CHostCfg hmc;
    hmc.m_strName = "HMC1";
    // "OPS" is the link between the parts: this host, the class added below and the group ADMIN
    // all name it, which lets the class section list both its group and its session.
    hmc.m_strClass = "OPS";
    auto base = std::make_unique<CProtocolBaseCfg>();
    base->m_eSessionType = HOST_TYPE_HMC;
    base->m_strMacroSetName = "Default";
    base->SetConnectionKind(HOST_COMM_TCP_SERVER);
    hmc.m_pProtocolCfg = std::move(base);
    // The host is moved because it now owns its protocol object; hmc must not be used after this.
    sys.m_pConfiguredHosts->m_arrHosts.push_back(std::move(hmc));

    CHostCfg tn;
    tn.m_strName = "MVS1";
    auto tnp = std::make_unique<CProtocolTN3270Cfg>();
    tnp->m_eSessionType = HOST_TYPE_TN3270E;
    tnp->m_eLanguage = 2;
    tnp->m_nModel = 4;
    // This connection kind has no name in the report, which prints it as "Unsupported m_eType 9".
    tnp->SetConnectionKind(HOST_COMM_TN3270);
    tn.m_pProtocolCfg = std::move(tnp);
    sys.m_pConfiguredHosts->m_arrHosts.push_back(std::move(tn));

    CClassCfg cls;
    cls.m_strName = "OPS";
    cls.m_strDescription = "Operations";
    sys.m_pConfiguredClasses->m_arrClasses.push_back(cls);

    CUserCfg users;
    CGroupInfo group;
    group.m_strName = "ADMIN";
    group.m_lstClasses = {"OPS"};
    users.AddGroup(group);
    CUserInfo user;
    user.m_strUserId = "ALICE";
    // A distinctive value, so that the test can search the whole report for it and expect no
    // match.
    user.m_strPassword = "sekret99";
    user.m_strGroup = "ADMIN";
    user.m_bCallbackRequired = false;
    users.AddUser(user);
    // The lower case names make the run depend on the file search that ignores case.
    ASSERT_TRUE(kvn::SaveServerConfigFile(dir + "/kvserver.dat", sys).ok());
    ASSERT_TRUE(kvn::SaveUserConfigFile(dir + "/kvuser.dat", users).ok());
}

TEST_F(DatDumpTest, ConfigurationOfThisSystem) {
    WriteConfiguration(m_dir);
    std::string out;
    // The folder already ends in a slash here; the expected path below has just one, so none may
    // be added.
    ASSERT_EQ(Run(out, {m_dir + "/"}), 0) << out;
    EXPECT_EQ(out.rfind("Processing DAT file : " + m_dir + "/kvserver.dat\n---------------------------\n"
                        "Client Connections Tab #1\n",
                        0),
              0u)
        << out;
    // 32 COM ports: eight lines of four.
    EXPECT_NE(out.find("Script COM Ports:\n---------------------------\n"
                       "COM1  AVAILABLE  COM2  AVAILABLE  COM3  IN USE     COM4  AVAILABLE  \n"),
              std::string::npos)
        << out;
    // Checks the eighth and last line together with the heading after it, so no extra port line
    // can slip in between.
    EXPECT_NE(out.find("COM29 AVAILABLE  COM30 AVAILABLE  COM31 AVAILABLE  COM32 AVAILABLE  \n"
                       "---------------------------\nPCI 3270 Slots:\n"),
              std::string::npos);
    // 16 PCI slots: five lines of three and one of one.
    EXPECT_NE(out.find("PCI Slot13 AVAILABLE    PCI Slot14 AVAILABLE    PCI Slot15 AVAILABLE    \n"
                       "PCI Slot16 NOTAVAILABLE \n---------------------------\nHost Sessions Tab #5\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Host Session Name . . . HMC1\nHost Class. . . . . . . OPS\n"), std::string::npos);
    EXPECT_NE(out.find("Host Session Usage. . . Hardware Monitor Console\n"
                       "Type is . . . . . . . . Tandem 6530 Emulation\n"
                       "Macro . . . . . . . . . Default\n"
                       "Connection. . . . . . . TCP/IP Connection\n"),
              std::string::npos)
        << out;
    // Comes from MVS1, the host without a class.
    EXPECT_NE(out.find("Host Class. . . . . . . <none>\n"), std::string::npos);
    EXPECT_NE(out.find("Host Session Usage. . . TN3270 Protocol\n"
                       "Type is . . . . . . . . 3270 Emulation\n"
                       "Language. . . . . . . . US English\n"
                       "Macro . . . . . . . . . \n"
                       "Model . . . . . . . . . 4\n"
                       "Beeper Console. . . . . NO\n"
                       "Connection. . . . . . . Unsupported m_eType 9\n"),
              std::string::npos)
        << out;
    // Joins three sources: the class itself, the group from the user file that lists it, and the
    // session whose host names it.
    EXPECT_NE(out.find("Class Name. . . . . . . OPS\nClass Description . . . Operations\n--- Group Members ---\n"
                       "Group Name. . . . . . . ADMIN\n--- Sessions ---\nSession Name. . . . . . HMC1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("There are 1 User IDs\n---------------------------\nUser ID #1  . . . . . . ALICE\n"),
              std::string::npos);
    // The user section goes the other way, from a group to its members and classes. ALICE is
    // listed because her group is ADMIN.
    EXPECT_NE(out.find("--- Group Members ---\nUserID #1 . . . . . . . ALICE\n--- Classes ---\n"
                       "Class #1  . . . . . . . OPS\n---------------------------\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("sekret99"), std::string::npos);
    // The report ends with a rule: 27 dashes and the newline make 28 characters.
    EXPECT_EQ(out.substr(out.size() - 28), "---------------------------\n");

    // KVServer.TXT: the unscrambled image, byte for byte.
    std::vector<uint8_t> image = Read("kvserver.dat");
    // Unscrambles the saved file independently of the tool, to give the expected text file.
    CAcp::UnscrambleImage(image.data(), image.size());
    EXPECT_EQ(Read("KVServer.TXT"), image);

    // A plain file is copied unchanged and reported the same.
    Write("kvserver.dat", image);
    std::string again;
    ASSERT_EQ(Run(again), 0);
    // Had the plain file been unscrambled once more, the text file would no longer equal its
    // input. The exit code 0 above also shows that the loader accepts a plain file.
    EXPECT_EQ(Read("KVServer.TXT"), image);
}

TEST_F(DatDumpTest, DamagedUserFileGivesNoReport) {
    WriteConfiguration(m_dir);
    std::vector<uint8_t> users = Read("kvuser.dat");
    // Half a file still opens and reads without an error, so the failure has to come from loading
    // the configuration, after the server file has already loaded.
    users.resize(users.size() / 2);
    Write("kvuser.dat", users);
    std::string out;
    EXPECT_EQ(Run(out), 1);
    // Neither the server tabs nor the user count may appear: the report waits until both files are
    // loaded.
    EXPECT_EQ(out.find("Tab #1"), std::string::npos) << out;
    EXPECT_EQ(out.find("There are"), std::string::npos);
}

TEST_F(DatDumpTest, UnwritableTextFileFails) {
    WriteConfiguration(m_dir);
    fs::create_directory(m_dir + "/KVServer.TXT"); // a folder cannot be opened as a file
    std::string out;
    EXPECT_EQ(Run(out), 1);
    // Stops before the number, because the code is the system's errno value.
    EXPECT_NE(out.find("Error opening file " + m_dir + "/KVServer.TXT DOS error code "), std::string::npos) << out;
    // The text file comes before the report, so failing to create it leaves no server tabs in the
    // output.
    EXPECT_EQ(out.find("Tab #1"), std::string::npos);
}

} // namespace
