/*
 * Checks which session types and connection kinds each settings class serves, the defaults of new
 * objects, and what switching the connection kind or copying does to the owned connection object.
 * The support tests compare each class with a set of expected numbers over a wider range, so
 * wrongly accepted values fail as well as wrongly refused ones. Many expectations are plain
 * numbers instead of the named constants, so renumbering a constant shows up as a failure. The
 * switching and copying tests look at object identity and class as well as field values.
 */
#include "config/protocol_cfg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

namespace {

// Both ends belong to the set, so Range(2, 10) has nine values. The last value must be below the
// largest uint32_t, or the loop would never end.
std::set<uint32_t> Range(uint32_t first, uint32_t last)
{
    std::set<uint32_t> s;
    for (uint32_t v = first; v <= last; ++v)
        s.insert(v);
    return s;
}

// The first set is taken by value, so joining 28 to k3270 below leaves k3270 itself unchanged.
std::set<uint32_t> Join(std::set<uint32_t> a, const std::set<uint32_t>& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

TEST(ProtocolCfg, SessionTypesServedByEachClass)
{
    // Type 11 is left out on purpose of the set, and no other row has it, so every class must
    // refuse it.
    const std::set<uint32_t> k3270 = Join(Range(2, 10), {12, 13});
    struct Case {
        const char* name;
        std::unique_ptr<CProtocolBaseCfg> protocol;
        std::set<uint32_t> types;
    };
    Case cases[] = {
        {"base", std::make_unique<CProtocolBaseCfg>(), Join(Join(Range(14, 17), Range(22, 25)), {27})},
        {"3270", std::make_unique<CProtocol3270Cfg>(), k3270},
        {"TN3270", std::make_unique<CProtocolTN3270Cfg>(), Join(k3270, {28})},
        {"VT", std::make_unique<CProtocolVtCfg>(), Range(18, 21)},
        {"Message Collector", std::make_unique<CProtocolMsgColCfg>(), {26}},
    };
    // Taken by reference because a Case owns its protocol through a unique_ptr and cannot be
    // copied.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The range runs past 28, the highest type in the table, to check refusals on both sides.
        for (uint32_t type = 0; type <= 30; ++type)
            EXPECT_EQ(c.protocol->IsTypeSupported(type), c.types.count(type) == 1) << type;
    }
    // Every type but "none" and "not assigned" has a class.
    for (const auto& info : kvn::SessionTypes()) {
        SCOPED_TRACE(info.type);
        // Comparing the two conditions checks both directions: these two types have no class, and
        // no other type lacks one.
        EXPECT_EQ(info.servedBy == 0, info.type == HOST_TYPE_NONE || info.type == HOST_TYPE_NOT_ASSIGNED);
    }
    // The rows above name 26 different types: 11 for 3270, 9 for the base, 4 for VT, 1 for the
    // Message Collector and 28 for TN3270. The two types without a class make 28.
    EXPECT_EQ(kvn::SessionTypes().size(), 28u);
}

TEST(HostCommCfg, KindsServedByEachClass)
{
    struct Case {
        uint32_t kind;   // the kind CreateByKind is asked for
        std::set<uint32_t> served;
    } cases[] = {
        {2, {2}}, {3, {3}}, {4, {4}}, {5, {5, 7}}, {6, {6}}, {7, {5, 7}}, {8, {8}}, {9, {9}},
    };
    // Kinds 5 and 7 share a class, so an object created for either must accept both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto comm = CHostCommBaseCfg::CreateByKind(c.kind);
        ASSERT_NE(comm, nullptr);
        EXPECT_EQ(comm->m_eType, static_cast<uint32_t>(HOST_COMM_NONE));   // the creator sets it
        for (uint32_t kind = 0; kind <= 10; ++kind)
            EXPECT_EQ(comm->IsTypeSupported(kind), c.served.count(kind) == 1) << kind;
    }
    // These lie outside the served kinds 2 to 9; 1 and 10 are the nearest on each side.
    for (uint32_t kind : {0u, 1u, 10u, 0xFFFFFFFFu}) {
        EXPECT_EQ(CHostCommBaseCfg::GetRuntimeClassByKind(kind), nullptr) << kind;
        EXPECT_EQ(CHostCommBaseCfg::CreateByKind(kind), nullptr) << kind;
    }
    EXPECT_EQ(CHostCommBaseCfg::GetRuntimeClassByKind(5), CHostCommBaseCfg::GetRuntimeClassByKind(7));
    EXPECT_EQ(CHostCommBaseCfg::GetRuntimeClassByKind(6), RuntimeClassOf<CHostCommIrma3tCfg>());
    CHostCommBaseCfg base;
    EXPECT_FALSE(base.IsTypeSupported(1));
    EXPECT_EQ(base.m_nVersion, 2u);
}

TEST(ProtocolCfg, Defaults)
{
    CProtocolBaseCfg base;
    EXPECT_EQ(base.m_nVersion, 1u);
    EXPECT_EQ(base.m_eSessionType, 1u);
    EXPECT_EQ(base.GetCommCfg(), nullptr);
    EXPECT_TRUE(base.m_strMacroSetName.empty());
    EXPECT_FALSE(base.m_bSystemActivityDisplay);

    CProtocolVtCfg vt;
    // The VT constructor replaces the base default of 1.
    EXPECT_EQ(vt.m_eSessionType, 20u);
    EXPECT_EQ(vt.m_nRows, 25u);
    EXPECT_EQ(vt.m_nColumns, 80u);

    CProtocolTN3270Cfg tn;
    EXPECT_EQ(tn.m_nTn3270Version, 3u);
    EXPECT_EQ(tn.m_eLanguage, 1u);
    EXPECT_EQ(tn.m_nModel, 2u);
    EXPECT_FALSE(tn.m_bBeeperConsole);
    EXPECT_FALSE(tn.m_bExtendedDataStream);

    CHostCommTn3270Cfg tnComm;
    EXPECT_EQ(tnComm.m_nPort, 23u);
    EXPECT_EQ(tnComm.m_nReserved, 3u);
    EXPECT_EQ(tnComm.m_nTn3270Version, 2u);
    EXPECT_EQ(CHostComm3270Cfg().m_nEabDetection, 2u);
    EXPECT_EQ(CHostCommIrma3tCfg().m_nEabDetection, 2u);
    // This adapter's default differs from the 2 of the two classes above.
    EXPECT_EQ(CHostCommAttachmatePciCfg().m_nEabDetection, 3u);
    EXPECT_EQ(CHostCommSerialDirectCfg().m_nBaudRate, 38400u);
}

TEST(ProtocolCfg, ConnectionKindSwitching)
{
    CProtocol3270Cfg protocol;
    protocol.SetConnectionKind(HOST_COMM_3270_AB);
    // A plain pointer that owns nothing, kept to see whether a switch replaces the object. It
    // dangles once the kind changes to 6 and must not be used after that.
    auto* adapter = dynamic_cast<CHostComm3270Cfg*>(protocol.GetCommCfg());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->m_eType, 5u);
    // A new object has an empty register location, so this text tells a kept object from a fresh
    // one.
    adapter->m_strRegisterLocation = "2D0";

    // 5 to 7: the same object, only the kind changes.
    protocol.SetConnectionKind(HOST_COMM_ATTACHMATE_ISA);
    EXPECT_EQ(protocol.GetCommCfg(), adapter);
    EXPECT_EQ(adapter->m_eType, 7u);
    EXPECT_EQ(adapter->m_strRegisterLocation, "2D0");

    // 7 to 6: an IRMA 3t object replaces it, fresh.
    protocol.SetConnectionKind(HOST_COMM_IRMA3T);
    auto* irma = dynamic_cast<CHostCommIrma3tCfg*>(protocol.GetCommCfg());
    ASSERT_NE(irma, nullptr);
    EXPECT_EQ(irma->m_eType, 6u);
    EXPECT_TRUE(irma->m_strRegisterLocation.empty());

    // A kind without a class leaves no connection settings.
    protocol.SetConnectionKind(HOST_COMM_NONE);
    EXPECT_EQ(protocol.GetCommCfg(), nullptr);
    // Starts from no connection settings at all, so this covers creation without an old object to
    // replace.
    protocol.SetConnectionKind(HOST_COMM_TN3270);
    ASSERT_NE(dynamic_cast<CHostCommTn3270Cfg*>(protocol.GetCommCfg()), nullptr);
    EXPECT_EQ(protocol.GetCommCfg()->m_eType, 9u);
    // Kind 10 has no class, so the existing TN3270 settings must go instead of staying with their
    // old kind.
    protocol.SetConnectionKind(10);
    EXPECT_EQ(protocol.GetCommCfg(), nullptr);
}

TEST(ProtocolCfg, CopyReplacesConnectionOfAnotherClass)
{
    // The source's fields get values other than the defaults, such as model 4 instead of 2, so a
    // field that Copy forgets makes a check below fail.
    CProtocol3270Cfg source;
    source.m_eSessionType = HOST_TYPE_MVS_CONSOLE;
    source.m_strMacroSetName = "MVS";
    source.m_bSystemActivityDisplay = true;
    source.m_eLanguage = HOST_LANG_GERMAN;
    source.m_nModel = HOST_MODEL_4;
    source.m_bBeeperConsole = true;
    source.SetConnectionKind(HOST_COMM_IRMA3T);
    // The cast is valid because SetConnectionKind has just created an object of this class.
    auto* srcIrma = static_cast<CHostCommIrma3tCfg*>(source.GetCommCfg());
    srcIrma->m_strRegisterLocation = "220";
    srcIrma->m_strMemoryAddress = "D000";
    srcIrma->m_nEabDetection = 3;
    srcIrma->m_strMicrocodeFile = "IRMA3t.DNL";
    srcIrma->m_bQelMode = true;

    CProtocol3270Cfg target;
    // Gives the target a connection of another class, so that Assign has to replace it rather than
    // overwrite its fields.
    target.SetConnectionKind(HOST_COMM_3270_AB);
    target.Assign(source);
    auto* irma = dynamic_cast<CHostCommIrma3tCfg*>(target.GetCommCfg());
    ASSERT_NE(irma, nullptr);
    // The copy must be a separate object; if both owners held the same one, it would be deleted
    // twice.
    EXPECT_NE(irma, srcIrma);
    EXPECT_EQ(irma->m_eType, 6u);
    EXPECT_EQ(irma->m_strRegisterLocation, "220");
    EXPECT_EQ(irma->m_strMemoryAddress, "D000");
    EXPECT_EQ(irma->m_nEabDetection, 3u);
    EXPECT_EQ(irma->m_strMicrocodeFile, "IRMA3t.DNL");
    EXPECT_TRUE(irma->m_bQelMode);
    EXPECT_EQ(target.m_eSessionType, static_cast<uint32_t>(HOST_TYPE_MVS_CONSOLE));
    EXPECT_EQ(target.m_strMacroSetName, "MVS");
    EXPECT_TRUE(target.m_bSystemActivityDisplay);
    EXPECT_EQ(target.m_eLanguage, static_cast<uint32_t>(HOST_LANG_GERMAN));
    EXPECT_EQ(target.m_nModel, 4u);
    EXPECT_TRUE(target.m_bBeeperConsole);

    // The other way round: a plain 3270 source replaces the IRMA 3t object.
    CProtocol3270Cfg plain;
    plain.SetConnectionKind(HOST_COMM_ATTACHMATE_ISA);
    target.Copy(plain);
    // Must stop the test on null, since the next line dereferences the pointer.
    ASSERT_NE(target.GetCommCfg(), nullptr);
    // typeid compares the exact class, where a dynamic_cast would also accept a derived one.
    EXPECT_EQ(typeid(*target.GetCommCfg()), typeid(CHostComm3270Cfg));
    EXPECT_EQ(target.GetCommCfg()->m_eType, 7u);

    // A source without connection settings removes the target's.
    CProtocol3270Cfg none;
    target.Copy(none);
    EXPECT_EQ(target.GetCommCfg(), nullptr);
}

TEST(HostCommCfg, CopyTakesKindAndEveryField)
{
    CHostCommSerialDirectCfg a;
    // Set by hand because the object is built directly, without SetConnectionKind.
    a.m_eType = HOST_COMM_SERIAL_DIRECT;
    a.m_nComPort = 7;
    a.m_nBaudRate = 9600;
    a.m_nDataBits = 7;
    a.m_nParity = 2;
    a.m_nStopBits = 2;
    a.m_nFlowControl = 3;
    a.m_bJournal = true;
    a.m_nSerialVersion = 99;   // versions are never copied
    CHostCommSerialDirectCfg b;
    b.Assign(a);
    EXPECT_EQ(b.m_eType, 2u);
    EXPECT_EQ(std::vector<uint32_t>({b.m_nComPort, b.m_nBaudRate, b.m_nDataBits, b.m_nParity,
                                     b.m_nStopBits, b.m_nFlowControl}),
              std::vector<uint32_t>({7, 9600, 7, 2, 2, 3}));
    EXPECT_TRUE(b.m_bJournal);
    // The target keeps its own version 1 although the source holds 99.
    EXPECT_EQ(b.m_nSerialVersion, 1u);

    CHostCommTn3270Cfg t1;
    t1.m_eType = HOST_COMM_TN3270;
    t1.m_strHostName = "mvs1";
    t1.m_strLuName = "LU01";
    t1.m_bGenericLu = true;
    t1.m_nPort = 992;
    // Reserved fields are copied like the others; 5 differs from the default 3, so skipping the
    // field would show.
    t1.m_nReserved = 5;
    t1.m_bReserved1 = true;
    t1.m_bReserved2 = true;
    CHostCommTn3270Cfg t2;
    t2.Assign(t1);
    EXPECT_EQ(t2.m_strHostName, "mvs1");
    EXPECT_EQ(t2.m_strLuName, "LU01");
    EXPECT_TRUE(t2.m_bGenericLu);
    EXPECT_EQ(t2.m_nPort, 992u);
    EXPECT_EQ(t2.m_nReserved, 5u);
    EXPECT_TRUE(t2.m_bReserved1 && t2.m_bReserved2);
}

} // namespace
