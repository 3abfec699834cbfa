/*
 * Pins the stored form of the configuration classes byte by byte, and checks that loading an image
 * and storing it again changes nothing. Expected images are built by hand with Image and compared
 * with what StoreObject gives. Load is for images that must be readable, CauseOfLoading for those
 * that must be refused; both find classes through HostConfigRegistry. FillConfiguration supplies
 * the large configuration that the round-trip test and the truncation check share.
 */
#include "config/archive.h"
#include "config/class_cfg.h"
#include "config/class_registry.h"
#include "config/config_test_image.h"
#include "config/host_cfg.h"
#include "config/host_config_classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Image = kvn::test::ExpectedImage;
using kvn::test::StoreObject;

// Reads one T and expects the image to be used up: bytes left over mean the reader took fewer
// values than the writer put in. An archive exception is not caught here and so fails the calling
// test. A null record comes back as a null pointer, which the caller has to check.
template <class T>
std::unique_ptr<T> Load(const Bytes& image)
{
    CArchive ar(image, kvn::HostConfigRegistry(), "test.dat");
    auto object = ar.ReadObject<T>();
    EXPECT_EQ(ar.BytesLeft(), 0u);
    return object;
}

// Returns the cause of the archive exception, or none when reading ends without one; a null object
// or leftover bytes also count as none. Only CArchiveException is caught, so an exception of
// another type fails the test instead of passing for a refusal.
CArchiveException::Cause CauseOfLoading(const Bytes& image, const CRuntimeClass* expected)
{
    try {
        CArchive ar(image, kvn::HostConfigRegistry(), "test.dat");
        ar.ReadObject(expected);
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return CArchiveException::none;
}

// The body of a TN3270 connection record after its class record.
Image& Tn3270Body(Image& i, uint32_t kind, const std::string& host, const std::string& lu,
                  bool generic, uint32_t port, uint32_t reserved, bool r1, bool r2)
{
    // Each layer of the class begins with its own version: the first 2 and the kind belong to the
    // connection base, the second 2 opens the TN3270 part.
    return i.U32(2).U32(kind).U32(2).Str(host).Str(lu).Flag(generic).U32(port).U32(reserved)
        .Flag(r1).Flag(r2);
}

// Class names and schema numbers are part of the file format.
TEST(ConfigStore, ClassNamesAndSchemas)
{
    struct Case {
        const char* name;
        uint16_t schema;
    } cases[] = {
        {"CHostCommBaseCfg", 2}, {"CHostCommSerialDirectCfg", 1}, {"CHostCommTelnetClientCfg", 1},
        {"CHostCommTcpServerCfg", 1}, {"CHostComm3270Cfg", 1}, {"CHostCommIrma3tCfg", 1},
        {"CHostCommAttachmatePciCfg", 1}, {"CHostCommTn3270Cfg", 2}, {"CProtocolBaseCfg", 1},
        {"CProtocol3270Cfg", 1}, {"CProtocolTN3270Cfg", 3}, {"CProtocolVtCfg", 1},
        {"CProtocolMsgColCfg", 1}, {"CMacroCfg", 1}, {"CCompiledMacroCfg", 1}, {"CHostCfg", 1},
        {"CConfiguredHosts", 1}, {"CClassCfg", 1}, {"CConfiguredClasses", 1},
    };
    // The equal count and the lookups work together: a class registered without a row here breaks
    // the count, and a row without its class fails in Find. A new class therefore needs a new row.
    EXPECT_EQ(kvn::HostConfigRegistry().size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CRuntimeClass* cls = kvn::HostConfigRegistry().Find(c.name);
        // ASSERT rather than EXPECT, as the next checks go through the pointer.
        ASSERT_NE(cls, nullptr);
        EXPECT_EQ(cls->StoredSchema(), c.schema);
        EXPECT_TRUE(cls->IsVersionable());
    }
}

TEST(ConfigStore, Tn3270ConnectionStoreOrder)
{
    // Nothing is set on this object, so its expected image pins the defaults, such as port 23 and
    // kind 1.
    CHostCommTn3270Cfg fresh;
    Image freshImage;
    Tn3270Body(freshImage.NewClass("CHostCommTn3270Cfg", 2), 1, "", "", false, 23, 3, false, false);

    // The two reserved flags differ, and so do the two texts and the two numbers, so a pair stored
    // in swapped order changes the image.
    CHostCommTn3270Cfg filled;
    filled.m_eType = HOST_COMM_TN3270;
    filled.m_strHostName = "mvs1.example";
    filled.m_strLuName = "LU01";
    filled.m_bGenericLu = true;
    filled.m_nPort = 992;
    filled.m_nReserved = 4;
    filled.m_bReserved1 = false;
    filled.m_bReserved2 = true;
    Image filledImage;
    // The kind is written as the plain number 9, not as HOST_COMM_TN3270, so renumbering the
    // constant, which would change the meaning of existing files, fails here.
    Tn3270Body(filledImage.NewClass("CHostCommTn3270Cfg", 2), 9, "mvs1.example", "LU01", true, 992,
               4, false, true);

    struct Case {
        const char* name;
        const CHostCommTn3270Cfg& object;
        const Bytes& image;
    } cases[] = {{"fresh", fresh, freshImage.b}, {"filled", filled, filledImage.b}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StoreObject(c.object), c.image);
        // Comparing the images again after loading shows that the reader takes the values in the
        // order the writer puts them.
        auto loaded = Load<CHostCommTn3270Cfg>(c.image);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(StoreObject(*loaded), c.image);
    }
}

TEST(ConfigStore, Irma3tRecordLayersOnThe3270Record)
{
    CHostCommIrma3tCfg irma;
    irma.m_eType = HOST_COMM_IRMA3T;
    irma.m_strRegisterLocation = "220";
    irma.m_strMemoryAddress = "D000";
    irma.m_nEabDetection = 3;
    irma.m_strMicrocodeFile = "IRMA3t.DNL";
    irma.m_bQelMode = true;
    Image expected;
    // The layers follow each other from the base class down, each opening with its own version: 2
    // for the connection base, then 1 for the 3270 part and 1 for the Irma part. The 6 is the
    // value of HOST_COMM_IRMA3T.
    expected.NewClass("CHostCommIrma3tCfg", 1)
        .U32(2).U32(6)                        // connection base
        .U32(1).Str("220").Str("D000").U32(3) // the 3270 record
        .U32(1).Str("IRMA3t.DNL").Flag(true); // its own
    EXPECT_EQ(StoreObject(irma), expected.b);

    // The object is asked for by its base class, yet the class named in the image decides what is
    // built, so the cast must succeed. The pointer is borrowed from loaded and is valid only as
    // long as that lives.
    auto loaded = Load<CHostCommBaseCfg>(expected.b);
    auto* back = dynamic_cast<CHostCommIrma3tCfg*>(loaded.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->m_strMemoryAddress, "D000");
    EXPECT_EQ(back->m_strMicrocodeFile, "IRMA3t.DNL");
    EXPECT_TRUE(back->m_bQelMode);

    // The other classes' records, after the connection base.
    CHostCommSerialDirectCfg serial;
    // Only the port is set, so the rest of the record pins defaults, such as 38400 and the
    // connection kind 1.
    serial.m_nComPort = 4;
    Image serialImage;
    serialImage.NewClass("CHostCommSerialDirectCfg", 1).U32(2).U32(1)
        .U32(1).U32(4).U32(38400).U32(8).U32(1).U32(1).U32(1).Flag(false);
    EXPECT_EQ(StoreObject(serial), serialImage.b);
    CHostCommAttachmatePciCfg pci;
    Image pciImage;
    pciImage.NewClass("CHostCommAttachmatePciCfg", 1).U32(2).U32(1).U32(1).U32(0).U32(3);
    EXPECT_EQ(StoreObject(pci), pciImage.b);
}

TEST(ConfigStore, SecondSessionOfTheSameClassesUsesClassTags)
{
    CConfiguredHosts hosts;
    for (const char* name : {"A", "B"}) {
        CHostCfg host;
        host.m_strName = name;
        host.m_pProtocolCfg = std::make_unique<CProtocolTN3270Cfg>();
        host.m_pProtocolCfg->m_eSessionType = HOST_TYPE_TN3270E;
        // This call gives the protocol its connection object, so it has to follow the creation of
        // the protocol; the image below expects a CHostCommTn3270Cfg that nothing else here makes.
        host.m_pProtocolCfg->SetConnectionKind(HOST_COMM_TN3270);
        hosts.m_arrHosts.push_back(host);
    }
    // Index map: 1 class CConfiguredHosts, 2 the list, 3 class
    // CProtocolTN3270Cfg, 4 its object, 5 class CHostCommTn3270Cfg, 6 its
    // object; the second session's objects take 7 and 8.
    Image expected;
    // The list's version, then its count of sessions in 16 bits.
    expected.NewClass("CConfiguredHosts", 1).U32(1).U16(2);
    for (const char* name : {"A", "B"}) {
        // A session is written in place without a class record, so it takes no index; only its
        // protocol and connection objects do.
        expected.U32(1);
        if (std::string(name) == "A")
            expected.NewClass("CProtocolTN3270Cfg", 3);
        else
            expected.ClassTag(3);
        // A class already named in the image is given by its index with the top bit set:
        // ClassTag(3) writes 0x8003, stored as the bytes 03 80. Adding or removing an object
        // earlier in the image would shift the 3 and the 5.
        expected.U32(1).U32(HOST_TYPE_TN3270E);
        if (std::string(name) == "A")
            expected.NewClass("CHostCommTn3270Cfg", 2);
        else
            expected.ClassTag(5);
        // The connection record lies inside the protocol record, so the protocol's remaining
        // values come only after it.
        Tn3270Body(expected, 9, "", "", false, 23, 3, false, false);
        expected.Str("").Flag(false)                         // macro set, SAD
            .U32(3).U32(1).U32(2).Flag(false).Flag(false)    // TN3270 protocol's own
            .U32(1).U32(3).U32(0).Str(name).Str("").Flag(true);
    }
    expected.U16(0);   // no macro sets
    EXPECT_EQ(StoreObject(hosts), expected.b);

    auto loaded = Load<CConfiguredHosts>(expected.b);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->TotalHosts(), 2);
    EXPECT_EQ(loaded->m_arrHosts[1].m_strName, "B");
    EXPECT_NE(dynamic_cast<CHostCommTn3270Cfg*>(loaded->m_arrHosts[1].GetCommCfg()), nullptr);
    EXPECT_EQ(StoreObject(*loaded), expected.b);
}

// A configuration with every protocol and connection class, sessions
// without protocol or connection settings, macro sets and classes.
void FillConfiguration(CConfiguredHosts& hosts, CConfiguredClasses& classes)
{
    struct Row {
        const char* name;
        std::unique_ptr<CProtocolBaseCfg> protocol;
        uint32_t sessionType;
        uint32_t kind;
    };
    // A plain array, because the rows own their protocols through unique_ptr and a vector filled
    // from a braced list would have to copy them.
    Row rows[] = {
        {"serial", std::make_unique<CProtocolBaseCfg>(), HOST_TYPE_3151, HOST_COMM_SERIAL_DIRECT},
        {"telnet", std::make_unique<CProtocolVtCfg>(), HOST_TYPE_VT420, HOST_COMM_TELNET_CLIENT},
        {"mc", std::make_unique<CProtocolMsgColCfg>(), HOST_TYPE_MSG_COLLECTOR, HOST_COMM_TCP_SERVER},
        {"ab", std::make_unique<CProtocol3270Cfg>(), HOST_TYPE_MVS_CONSOLE, HOST_COMM_3270_AB},
        {"irma", std::make_unique<CProtocol3270Cfg>(), HOST_TYPE_3090_CONSOLE, HOST_COMM_IRMA3T},
        {"isa", std::make_unique<CProtocol3270Cfg>(), HOST_TYPE_43XX_CONSOLE, HOST_COMM_ATTACHMATE_ISA},
        {"pci", std::make_unique<CProtocol3270Cfg>(), HOST_TYPE_VTAM_TERMINAL, HOST_COMM_ATTACHMATE_PCI},
        {"tn", std::make_unique<CProtocolTN3270Cfg>(), HOST_TYPE_TN3270E, HOST_COMM_TN3270},
        {"no connection", std::make_unique<CProtocolBaseCfg>(), HOST_TYPE_TANDEM_6530, HOST_COMM_NONE},
        {"no protocol", nullptr, 0, 0},
    };
    // Taken by non-const reference, since the protocol is moved out of the row.
    for (auto& row : rows) {
        CHostCfg host;
        host.m_strName = row.name;
        host.m_strClass = "OPS";
        host.m_eUserAccess = HOST_ACCESS_EXCLUSIVE;
        host.m_eScriptAccess = SCRIPT_ACCESS_LIMITED;
        host.m_nScriptLimit = 2;
        host.m_bEnabled = false;
        // The last row has no protocol, so its session type and kind go unused. The protocol is
        // set up before the move, which leaves the row's pointer null.
        if (row.protocol) {
            row.protocol->m_eSessionType = row.sessionType;
            row.protocol->m_strMacroSetName = "SET";
            row.protocol->m_bSystemActivityDisplay = true;
            row.protocol->SetConnectionKind(row.kind);
            host.m_pProtocolCfg = std::move(row.protocol);
        }
        hosts.m_arrHosts.push_back(std::move(host));
    }
    CMacroCfg set;
    set.m_strName = "SET";
    set.m_eSessionType = HOST_TYPE_TANDEM_6530;
    set.m_arrMacros[0] = "~[Turnaround]";
    // 300 characters are more than one length byte can count, so the longer form of a text's
    // length is covered too.
    set.m_arrMacros[23] = std::string(300, 'x');   // a long text
    hosts.AddMacro(set);
    // The same object serves for both sets because AddMacro keeps a copy: the first set still has
    // its 24 texts after this one shrinks to 3.
    set.m_strName = "SHORT";
    set.m_arrMacros.resize(3);
    hosts.AddMacro(set);

    CClassCfg ops;
    ops.m_strName = "OPS";
    ops.m_strDescription = "operators";
    ops.m_lstSessions = {"serial", "tn"};
    ops.m_lstSecondNames = {"x"};
    classes.AddClass(ops);
    ops.m_strName = "EMPTY";
    // Only the session list is emptied; the second class still has the description and the second
    // names of the first.
    ops.m_lstSessions.clear();
    classes.AddClass(ops);
    classes.m_arrClasses[0].m_bReserved1 = true;   // AddClass copies without the reserved flags
}

TEST(ConfigStore, WholeConfigurationRoundTrips)
{
    CConfiguredHosts hosts;
    CConfiguredClasses classes;
    FillConfiguration(hosts, classes);

    // Equal images do not show a field that is neither stored nor loaded, so the main fields are
    // also compared one by one below.
    const Bytes hostImage = StoreObject(hosts);
    auto loadedHosts = Load<CConfiguredHosts>(hostImage);
    ASSERT_TRUE(loadedHosts);
    EXPECT_EQ(StoreObject(*loadedHosts), hostImage);
    // Stops the test on a wrong count, before the loop indexes both lists by the same position.
    ASSERT_EQ(loadedHosts->TotalHosts(), 10);
    for (int i = 0; i < loadedHosts->TotalHosts(); ++i) {
        const CHostCfg& a = hosts.m_arrHosts[i];
        const CHostCfg& b = loadedHosts->m_arrHosts[i];
        SCOPED_TRACE(a.m_strName);
        EXPECT_EQ(b.m_strName, a.m_strName);
        EXPECT_EQ(b.m_nScriptLimit, 2u);
        EXPECT_FALSE(b.m_bEnabled);
        // Both sides must agree on having a protocol before either pointer is followed; for the
        // session without one the remaining checks are skipped.
        ASSERT_EQ(b.GetProtocolCfg() == nullptr, a.GetProtocolCfg() == nullptr);
        if (!a.GetProtocolCfg())
            continue;
        EXPECT_EQ(b.GetProtocolCfg()->GetRuntimeClass(), a.GetProtocolCfg()->GetRuntimeClass());
        EXPECT_EQ(b.GetProtocolCfg()->m_eSessionType, a.GetProtocolCfg()->m_eSessionType);
        ASSERT_EQ(b.GetCommCfg() == nullptr, a.GetCommCfg() == nullptr);
        if (a.GetCommCfg()) {
            EXPECT_EQ(b.GetCommCfg()->GetRuntimeClass(), a.GetCommCfg()->GetRuntimeClass());
            EXPECT_EQ(b.GetCommCfg()->m_eType, a.GetCommCfg()->m_eType);
        }
    }
    ASSERT_EQ(loadedHosts->TotalMacros(), 2);
    EXPECT_EQ(loadedHosts->m_arrMacros[0]->m_arrMacros.size(), 24u);
    EXPECT_EQ(loadedHosts->m_arrMacros[0]->m_arrMacros[23], std::string(300, 'x'));
    EXPECT_EQ(loadedHosts->m_arrMacros[1]->m_arrMacros.size(), 3u);   // as many as stored

    const Bytes classImage = StoreObject(classes);
    auto loadedClasses = Load<CConfiguredClasses>(classImage);
    ASSERT_TRUE(loadedClasses);
    EXPECT_EQ(StoreObject(*loadedClasses), classImage);
    ASSERT_EQ(loadedClasses->TotalClasses(), 2);
    EXPECT_TRUE(loadedClasses->m_arrClasses[0].m_bReserved1);   // stored and read
    EXPECT_EQ(loadedClasses->m_arrClasses[0].m_lstSessions, (std::vector<std::string>{"serial", "tn"}));
    EXPECT_EQ(loadedClasses->m_arrClasses[0].m_lstSecondNames, std::vector<std::string>{"x"});
}

// Every version is set to a number other than the current one, some above and some below, and must
// come back as the current one: the protocol's 7 becomes 1 and its TN3270 version 1 becomes 3. An
// image of such an object would differ after loading, so the fields are compared instead of the
// bytes.
TEST(ConfigStore, LoadedVersionsAreTheCurrentOnes)
{
    CConfiguredHosts hosts;
    CHostCfg host;
    auto protocol = std::make_unique<CProtocolTN3270Cfg>();
    protocol->SetConnectionKind(HOST_COMM_TN3270);
    protocol->m_nVersion = 7;
    protocol->m_nTn3270Version = 1;
    protocol->GetCommCfg()->m_nVersion = 9;
    // The cast relies on SetConnectionKind above having made a CHostCommTn3270Cfg.
    static_cast<CHostCommTn3270Cfg*>(protocol->GetCommCfg())->m_nTn3270Version = 0;
    host.m_pProtocolCfg = std::move(protocol);
    host.m_nVersion = 5;
    hosts.m_arrHosts.push_back(std::move(host));
    CMacroCfg macro;
    macro.m_nVersion = 3;
    hosts.AddMacro(macro);
    hosts.m_nVersion = 4;

    auto loaded = Load<CConfiguredHosts>(StoreObject(hosts));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->m_nVersion, 1u);
    const CHostCfg& h = loaded->m_arrHosts[0];
    EXPECT_EQ(h.m_nVersion, 1u);
    auto* p = dynamic_cast<CProtocolTN3270Cfg*>(h.GetProtocolCfg());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_nVersion, 1u);
    EXPECT_EQ(p->m_nTn3270Version, 3u);
    auto* c = dynamic_cast<CHostCommTn3270Cfg*>(h.GetCommCfg());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->m_nVersion, 2u);
    EXPECT_EQ(c->m_nTn3270Version, 2u);
    EXPECT_EQ(loaded->m_arrMacros[0]->m_nVersion, 1u);

    // The 3270 layer and the Irma layer each reset their own version, so both are checked.
    CHostCommIrma3tCfg irma;
    irma.m_n3270Version = 8;
    irma.m_nIrma3tVersion = 8;
    auto irmaBack = Load<CHostCommIrma3tCfg>(StoreObject(irma));
    EXPECT_EQ(irmaBack->m_n3270Version, 1u);
    EXPECT_EQ(irmaBack->m_nIrma3tVersion, 1u);
}

TEST(ConfigStore, CompiledMacrosStoreOnlyTheVersion)
{
    CCompiledMacroCfg compiled;
    // Something must be in the compiled list, or the short image would not prove that it is left
    // out.
    compiled.m_arrCompiled = {{0x41}};
    Image expected;
    expected.NewClass("CCompiledMacroCfg", 1).U32(1);
    EXPECT_EQ(StoreObject(compiled), expected.b);
    auto back = Load<CCompiledMacroCfg>(expected.b);
    EXPECT_TRUE(back->m_arrCompiled.empty());
}

TEST(ConfigStore, BadRecordsAreArchiveErrors)
{
    // A protocol record whose connection record is a macro set.
    Image wrongChild;
    // CMacroCfg is a registered class and its record is complete, so the refusal comes from its
    // being no connection class, not from an unknown name or missing bytes.
    wrongChild.NewClass("CProtocolBaseCfg", 1).U32(1).U32(HOST_TYPE_3151)
        .NewClass("CMacroCfg", 1).U32(1).Str("").Str("").U32(1).U16(0)
        .Str("").Flag(false);
    EXPECT_EQ(CauseOfLoading(wrongChild.b, RuntimeClassOf<CProtocolBaseCfg>()),
              CArchiveException::badClass);

    // A session list cut short inside its second session.
    CConfiguredHosts hosts;
    // Filled only because FillConfiguration takes both; just the hosts are stored.
    CConfiguredClasses classes;
    FillConfiguration(hosts, classes);
    Bytes cut = StoreObject(hosts);
    cut.resize(cut.size() / 3);
    EXPECT_EQ(CauseOfLoading(cut, RuntimeClassOf<CConfiguredHosts>()), CArchiveException::endOfFile);

    // A session count far beyond the bytes left.
    Image huge;
    // 0xFFFF in place of the 16-bit count announces a 32-bit one, here 268,435,456 with no bytes
    // behind it. The reader must report the end of the file; a failed allocation would be another
    // exception type, which CauseOfLoading lets through.
    huge.NewClass("CConfiguredClasses", 1).U32(1).U16(0xFFFF).U32(0x10000000);
    EXPECT_EQ(CauseOfLoading(huge.b, RuntimeClassOf<CConfiguredClasses>()), CArchiveException::endOfFile);
}

} // namespace
