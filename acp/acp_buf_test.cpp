/*
 * Checks ACP messages from raw header bytes to the wire and back: which class an id builds, where
 * its storage comes from, when a release frees it, and what bounds and limits refuse. Most tests
 * follow one path, in which a message is created by id or rebuilt from an image, read or changed
 * by wire offset, then released. Pool tests own a small queue set whose element sizes and counts
 * force the case under test, and a pooled message must be released before its set goes out of
 * scope. The version hooks are tested through rows built on the spot, because the two sample
 * classes are not in the factory table.
 */
#include "acp/acp_buf.h"

#include "acp/acp.h"
#include "acp/acp_messages.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <random>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

// Lays words out little-endian, so an image can be written as six header words followed by its
// body: seven words make a 28-byte message.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    kvn::ByteWriter out;
    for (uint32_t w : words)
        out.u32le(w);
    return out.take();
}

TEST(AcpHeader, LiteralBytes)
{
    // The fields have differing bytes so that a swapped order shows: 0x00C90FFE must travel as FE
    // 0F C9 00.
    const AcpHeader hdr{ACP_INPUT_KEYSTROKE, 24, 0x00C90FFE, 0x0002E262};
    kvn::ByteWriter out;
    hdr.Write(out);
    EXPECT_EQ(out.data(), (std::vector<uint8_t>{0, 0, 0, 0, 0x00, 0x14, 0, 0, 24, 0, 0, 0,
                                                0xFE, 0x0F, 0xC9, 0x00, 0x62, 0xE2, 0x02, 0x00, 0, 0, 0, 0}));
    // Words 0 and 20 of a received header are never looked at.
    auto bytes = out.take();
    bytes[0] = 0xAA;
    bytes[21] = 0xBB;
    kvn::ByteReader in(bytes);
    const AcpHeader back = AcpHeader::Read(in);
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(back.msgid, 0x1400u);
    EXPECT_EQ(back.cbLength, 24u);
    EXPECT_EQ(back.hAcp, 0x00C90FFEu);
    EXPECT_EQ(back.lparam, 0x0002E262u);
}

TEST(AcpHeader, Validity)
{
    // Both ends of each range are tried from inside and outside. 0x1C20 has no factory row yet is
    // valid, since the check looks at ranges and not at the table.
    struct Case {
        uint32_t msgid;
        uint32_t cbLength;
        bool valid;
    } cases[] = {{0x1400, 24, true},   {0x29FF, 100000, true}, {0x13FF, 24, false}, {0x2A00, 24, false},
                 {0x2200, 23, false},  {0x2200, 100001, false}, {0x1C20, 24, true}, {0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msgid);
        EXPECT_EQ((AcpHeader{c.msgid, c.cbLength, 0, 0}.IsValid()), c.valid);
    }
}

TEST(AcpBuf, MessageClassOfIds)
{
    // Families differ in width, so masking with 0xFE00 would not do: 0x21FF belongs to 0x2000, but
    // 0x1FFF belongs to 0x1C00 and not to 0x1E00.
    struct Case {
        uint32_t id;
        uint32_t family;
    } cases[] = {{0x1400, 0x1400}, {0x15FF, 0x1400}, {0x1600, 0x1600}, {0x1803, 0x1800}, {0x1A02, 0x1A00},
                 {0x1C00, 0x1C00}, {0x1FFF, 0x1C00}, {0x2000, 0x2000}, {0x21FF, 0x2000}, {0x2201, 0x2200},
                 {0x2406, 0x2400}, {0x2605, 0x2600}, {0x29C0, 0x2800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(CAcpBuf::GetMessageClass(c.id), c.family);
    }
}

TEST(AcpBuf, FactoryTable)
{
    // Pins the table row by row. Because the sizes are compared as well, adding a message class
    // means adding a case here. 0x2201 has a row only for its 48-byte fixed part, as its class is
    // the plain buffer.
    struct Case {
        uint32_t id;
        uint32_t fixed;
        const char* className;
    } cases[] = {
        {0x2200, 48, "CAcpFullScreen"},        {0x2201, 48, "CAcpBuf"},
        {0x2400, 36, "CAcpLoginRequest"},      {0x2401, 60, "CAcpPromptRequest"},
        {0x2402, 24, "CAcpScriptRequest"},     {0x2403, 40, "CAcpFileRequest"},
        {0x2404, 44, "CAcpConnectRequest"},    {0x2405, 56, "CAcpUserOperationRequest"},
        {0x2406, 40, "CAcpLoginPswRequest"},   {0x2600, 44, "CAcpConnectResponse"},
        {0x2601, 36, "CAcpLoginResponse"},     {0x2602, 52, "CAcpSessionContext"},
        {0x2603, 28, "CAcpPromptResponse"},    {0x2604, 52, "CAcpFileResponse"},
        {0x2605, 56, "CAcpUserOperationResponse"}, {0x2800, 28, "CAcpLogMessageEx"},
        {0x2801, 28, "CAcpLogMessageEx"},      {0x2803, 32, "CAcpSessionStatus"},
        {0x2804, 64, "CAcpScriptStatus"},      {0x2805, 68, "CAcpUserStatus"},
        {0x2806, 56, "CAcpTelnetOperation"},   {0x2960, 28, "CAcpSessionList"},
        {0x2961, 28, "CAcpUserList"},          {0x29C0, 60, "CAcpKvnMessage"},
    };
    ASSERT_EQ(AcpMessageClasses().size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className);
        const AcpMessageClass* row = FindAcpMessageClass(c.id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->fixedPart, c.fixed);
        EXPECT_STREQ(row->className, c.className);
    }
    // Valid ids without a row; they are built as the plain class and have no fixed part to
    // enforce.
    for (uint32_t id : {0x2000u, 0x2202u, 0x2802u, 0x1400u, 0x29FFu})
        EXPECT_EQ(FindAcpMessageClass(id), nullptr) << id;
    EXPECT_EQ(CAcpFullScreen::kMaxLength, 14832u);
}

TEST(AcpBuf, FactoryBuildsTheClassOfTheId)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(384, 4));
    CAcpBuf* login = CAcpBuf::CreateByMessageId(ACP_REQUEST_LOGINCLIENT, 36, 0x00C90FFE, 0, &set, 1);
    ASSERT_NE(login, nullptr);
    EXPECT_NE(dynamic_cast<CAcpLoginRequest*>(login), nullptr);
    EXPECT_EQ(login->pElemHdr, CAcpQueueElemHdr::FromData(login));
    // 0x00C90FFE splits into the low half 0x0FFE = 4094 for the session and the high half 0x00C9 =
    // 201 for the request.
    EXPECT_EQ(login->GetSessionHandle(), 4094);
    EXPECT_EQ(login->GetRequestHandle(), 201);
    login->Release();

    CAcpBuf* plain = CAcpBuf::CreateByMessageId(ACP_MESSAGE_SVRSTATUSUPDATE, 100, 0, 0, &set, 1);
    ASSERT_NE(plain, nullptr);
    // A dynamic_cast to the base would succeed for any message class, so the exact type is
    // compared.
    EXPECT_EQ(typeid(*plain), typeid(CAcpBuf));
    plain->Release();
}

TEST(AcpBuf, ScreenDeltaStartsWithClearedWords)
{
    CAcpQueueSet set;
    // With a single element the second message has to reuse the storage that the first one filled
    // with garbage.
    ASSERT_TRUE(set.AddQueue(384, 1));
    CAcpBuf* first = CAcpBuf::CreateByMessageId(ACP_MESSAGE_KVNMSG, 300, 0, 0, &set, 1);
    ASSERT_NE(first, nullptr);
    for (size_t offset = 24; offset < 300; offset += 4)
        first->SetU32(offset, 0xDEADBEEF);
    first->Release();
    CAcpBuf* delta = CAcpBuf::CreateByMessageId(ACP_OUTPUT_DELTA, 48, 0, 0, &set, 1);
    ASSERT_EQ(static_cast<void*>(delta), static_cast<void*>(first));  // the same element again
    // 48 is the fixed part of this id, so offsets 24 to 47 must be zero despite the earlier
    // 0xDEADBEEF.
    for (size_t offset = 24; offset < 48; offset += 4)
        EXPECT_EQ(delta->GetU32(offset), 0u) << offset;
    delta->Release();
}

TEST(AcpBuf, RebuiltImageKeepsOwnPrivateWords)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(344, 2));
    // A prompt response: 28 bytes, a body word 0x01020304; the sender's
    // private words hold garbage.
    const auto image = Words({0xCAFEBABE, 0x2603, 28, 0x00CA0FFE, 7, 0x12345678, 0x01020304});
    CAcpBuf* msg = CAcpBuf::CreateFromImage(&set, image, 1, CAcp::kAcpVersion);
    ASSERT_NE(msg, nullptr);
    EXPECT_NE(dynamic_cast<CAcpPromptResponse*>(msg), nullptr);
    EXPECT_EQ(msg->msgid, 0x2603u);
    EXPECT_EQ(msg->cbLength, 28u);
    EXPECT_EQ(msg->hAcp, 0x00CA0FFEu);
    EXPECT_EQ(msg->lparam, 7u);
    // The element pointer comes from the receiver's own pool; the 0x12345678 that the sender left
    // at offset 20 must not end up in it.
    EXPECT_EQ(msg->pElemHdr, CAcpQueueElemHdr::FromData(msg));
    EXPECT_EQ(msg->GetU32(24), 0x01020304u);
    EXPECT_EQ(msg->Image(), Words({0, 0x2603, 28, 0x00CA0FFE, 7, 0, 0x01020304}));
    EXPECT_EQ(msg->Release(), 0);
}

TEST(AcpBuf, UnlistedExtendedIdsKeepAllBodyBytes)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(344, 2));
    for (uint32_t id : {0x2802u, 0x2000u}) {
        SCOPED_TRACE(id);
        // Length 31 is the header plus seven bytes, not a multiple of four, so a copy by whole
        // words would lose or invent bytes at the tail.
        std::vector<uint8_t> image = Words({0, id, 31, 0, 0, 0});
        for (uint8_t b = 1; b <= 7; ++b)
            image.push_back(b);
        CAcpBuf* msg = CAcpBuf::CreateFromImage(&set, image, 1, CAcp::kAcpVersion);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(typeid(*msg), typeid(CAcpBuf));
        EXPECT_EQ(msg->Image(), image);
        msg->Release();
    }
}

TEST(AcpBuf, BadImagesAreRefused)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(344, 2));
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
    } cases[] = {
        {"shorter than a header", {0, 0, 0, 0, 0, 0x26}},
        {"id below range", Words({0, 0x13FF, 24, 0, 0, 0})},
        {"id above range", Words({0, 0x2A00, 24, 0, 0, 0})},
        {"length below 24", Words({0, 0x2603, 20, 0, 0, 0})},
        {"length above limit", Words({0, 0x2603, 100001, 0, 0, 0})},
        {"image shorter than its length", Words({0, 0x2603, 40, 0, 0, 0, 0})},
        {"shorter than the fixed part", Words({0, 0x2401, 28, 0, 0, 0, 0})},
        {"no pool large enough", Words({0, 0x2000, 400, 0, 0, 0})},
    };
    // Gives the last case all 400 bytes its header claims; otherwise it would be refused as a
    // short image before the pool size mattered. The index depends on the order of the cases.
    cases[7].image.resize(400);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CAcpBuf::CreateFromImage(&set, c.image, 1, CAcp::kAcpVersion), nullptr);
    }
    // Refused images must not hold on to an element, whichever check stopped them.
    EXPECT_EQ(set.GetQueue(0)->GetCurrent(), 0);
}

TEST(AcpBuf, PooledReferenceCount)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(384, 2));
    CAcpBuf* msg = CAcpBuf::CreateByMessageId(ACP_OUTPUT_DELTA, 48, 0, 0, &set, 3);
    ASSERT_NE(msg, nullptr);
    // Kept aside because the message itself may not be touched after its third release.
    CAcpQueueElemHdr* elem = msg->pElemHdr;
    EXPECT_EQ(elem->GetRefCount(), 3);
    EXPECT_EQ(msg->Release(), 2);
    EXPECT_EQ(msg->Release(), 1);
    // The queue counts elements in use, not references, so it stays at 1 until the last holder
    // lets go.
    EXPECT_EQ(set.GetQueue(0)->GetCurrent(), 1);
    EXPECT_EQ(msg->Release(), 0);
    EXPECT_EQ(set.GetQueue(0)->GetCurrent(), 0);
    CAcpBuf* next = CAcpBuf::CreateByMessageId(ACP_OUTPUT_DELTA, 48, 0, 0, &set, 1);
    EXPECT_EQ(next->pElemHdr, elem);
    next->Release();
}

TEST(AcpBuf, HeapMessageWithSeveralHolders)
{
    // Each holder's release counts; the last frees it (ASan sees any early free).
    CAcpBuf* msg = CAcpBuf::CreateByMessageId(ACP_MESSAGE_KVNMSG, 80, 0, 0, nullptr, 3);
    ASSERT_NE(msg, nullptr);
    EXPECT_FALSE(msg->IsPooled());
    EXPECT_EQ(msg->Release(), 2);
    // Writing is still allowed after the first release, because two holders remain.
    msg->SetU32(60, 5);
    EXPECT_EQ(msg->Release(), 1);
    EXPECT_EQ(msg->GetU32(60), 5u);
    EXPECT_EQ(msg->Release(), 0);
}

TEST(AcpBuf, SmallestPoolBusyGivesNull)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(384, 1));
    ASSERT_TRUE(set.AddQueue(8064, 4));
    CAcpBuf* a = CAcpBuf::CreateByMessageId(ACP_OUTPUT_DELTA, 48, 0, 0, &set, 1);
    ASSERT_NE(a, nullptr);
    // A 48-byte message belongs to the 384 pool. With its only element taken the request fails,
    // although four larger elements are free.
    EXPECT_EQ(CAcpBuf::CreateByMessageId(ACP_OUTPUT_DELTA, 48, 0, 0, &set, 1), nullptr);
    a->Release();
}

TEST(AcpBuf, SessionHandleAndBodyBounds)
{
    // A 32-byte message, so the body covers offsets 24 to 31 and the bounds below are measured
    // against that.
    CAcpBuf* msg = CAcpBuf::CreateByMessageId(ACP_MESSAGE_SESSTATUSUPDATE, 32, 0xABCD1234, 0, nullptr, 1);
    ASSERT_NE(msg, nullptr);
    msg->SetSessionHandle(4095);
    // Only the low half changes: 0x1234 becomes 0x0FFF, and the request half 0xABCD stays.
    EXPECT_EQ(msg->hAcp, 0xABCD0FFFu);

    msg->SetU32(28, 0x11223344);
    msg->SetU32(30, 0x55667788);  // crosses the end: dropped
    msg->SetU32(20, 1);           // inside the header: dropped
    EXPECT_EQ(msg->GetU32(28), 0x11223344u);
    EXPECT_EQ(msg->GetU32(32), 0u);
    // Here offset plus 4 wraps round to 2, so a bounds check that simply added the two would let
    // the read through.
    EXPECT_EQ(msg->GetU32(SIZE_MAX - 1), 0u);
    EXPECT_TRUE(msg->GetBytes(24, 9).empty());
    EXPECT_TRUE(msg->SetFixedText(24, "ABCDEFGH", 4));
    EXPECT_EQ(msg->GetFixedText(24, 4), "ABCD");
    // Eight bytes from 24 fill the body exactly, which shows that the last valid offset is
    // accepted. It also overwrites the text and the word stored above.
    msg->SetF64(24, 45000.5);
    EXPECT_EQ(msg->GetF64(24), 45000.5);
    kvn::ByteReader body = msg->BodyReader(28);
    EXPECT_EQ(body.remaining(), 4u);
    msg->Release();
}

TEST(AcpBuf, CompressedLinkRoundTrip)
{
    CAcpBuf* msg = CAcpBuf::CreateByMessageId(ACP_OUTPUT_FULLSCREEN, 2048, 0x00010001, 80, nullptr, 1);
    ASSERT_NE(msg, nullptr);
    // One repeated word makes the body shrink, so the size check below can tell a compressed image
    // from a plain one.
    for (size_t offset = 48; offset < 2048; offset += 4)
        msg->SetU32(offset, 0x00200040);
    std::vector<uint8_t> wire;
    ASSERT_TRUE(msg->BuildWireImage(wire, CAcp::kAcpVersion, true));
    ASSERT_LT(wire.size(), 2048u);
    kvn::ByteReader head(wire);
    const AcpHeader hdr = AcpHeader::Read(head);
    // On the wire cbLength counts the compressed bytes; inflating has to restore 2048, or the
    // comparison with the image would differ at offset 8.
    EXPECT_EQ(hdr.cbLength, wire.size());
    EXPECT_EQ(wire[20] | wire[21] | wire[22] | wire[23], 0);

    std::vector<uint8_t> image;
    ASSERT_TRUE(CAcpBuf::InflateImage(wire, image));
    EXPECT_EQ(image, msg->Image());

    // A corrupt body and a body that inflates past the limit break the link.
    auto corrupt = wire;
    // Offset 30 lies past the two-byte zlib header at 24, so the damage hits the compressed data
    // itself.
    corrupt[30] ^= 0xFF;
    corrupt[31] ^= 0xFF;
    EXPECT_FALSE(CAcpBuf::InflateImage(corrupt, image));
    std::vector<uint8_t> huge(200000, 0);
    uLongf packedLength = compressBound(huge.size());
    std::vector<uint8_t> bomb(24 + packedLength);
    ASSERT_EQ(compress(bomb.data() + 24, &packedLength, huge.data(), huge.size()), Z_OK);
    // compress has replaced the bound in packedLength with the size actually used. Trimming to it
    // makes the header's length truthful and valid, so that only the inflated 200000 bytes can be
    // the reason for the refusal.
    bomb.resize(24 + packedLength);
    kvn::ByteWriter bombHead;
    AcpHeader{ACP_OUTPUT_FULLSCREEN, static_cast<uint32_t>(bomb.size()), 0, 0}.Write(bombHead);
    std::copy(bombHead.data().begin(), bombHead.data().end(), bomb.begin());
    EXPECT_FALSE(CAcpBuf::InflateImage(bomb, image));
    msg->Release();

    // An immediate message is never compressed.
    CAcpBuf* key = CAcpBuf::CreateByMessageId(ACP_INPUT_KEYSTROKE, 24, 0, 0x0002E262, nullptr, 1);
    // At 24 bytes there is no body, so asking for compression must leave the image as it is.
    ASSERT_TRUE(key->BuildWireImage(wire, CAcp::kAcpVersion, true));
    EXPECT_EQ(wire, key->Image());
    key->Release();
}

TEST(AcpBuf, RandomImagesRoundTrip)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(344, 4));
    ASSERT_TRUE(set.AddQueue(8216, 2));
    // The fixed seed makes every run use the same images, so a failing round can be repeated.
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        const auto& rows = AcpMessageClasses();
        const AcpMessageClass& row = rows[rng() % rows.size()];
        // Lengths run from the bare fixed part to 599 bytes more, which spreads the messages over
        // both pools. For a class with a fixed part of 24 the body can even be empty.
        const uint32_t length = row.fixedPart + rng() % 600;
        kvn::ByteWriter out;
        AcpHeader{row.msgid, length, static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}.Write(out);
        while (out.size() < length)
            out.u8(static_cast<uint8_t>(rng()));
        CAcpBuf* msg = CAcpBuf::CreateFromImage(&set, out.data(), 1, CAcp::kAcpVersion);
        ASSERT_NE(msg, nullptr);
        std::vector<uint8_t> wire;
        // Odd rounds go through compression and even ones stay plain, so both forms must lead back
        // to the same bytes.
        ASSERT_TRUE(msg->BuildWireImage(wire, CAcp::kAcpVersion, round % 2 == 1));
        std::vector<uint8_t> back = wire;
        if (round % 2 == 1) {
            ASSERT_TRUE(CAcpBuf::InflateImage(wire, back));
        }
        EXPECT_EQ(back, out.data());
        msg->Release();
    }
}

} // namespace

namespace {

TEST(AcpBuf, SharedMessagesReleasedFromManyThreads)
{
    // Every message goes to four holders on four threads; each element must
    // come back exactly once, whichever thread drops the last reference.
    CAcpQueueSet set;
    // Each round takes all 64 elements, so one that was not returned would make a creation in the
    // next round fail.
    ASSERT_TRUE(set.AddQueue(384, 64));
    constexpr int kHolders = 4;
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<CAcpBuf*> messages;
        for (int i = 0; i < 64; ++i) {
            // The count is set to the number of holders before any thread starts, so no thread has
            // to add a reference while others are dropping theirs.
            CAcpBuf* msg = CAcpBuf::CreateByMessageId(ACP_OUTPUT_DELTA, 48, 0, 0, &set, kHolders);
            ASSERT_NE(msg, nullptr);
            messages.push_back(msg);
        }
        std::vector<std::thread> holders;
        for (int h = 0; h < kHolders; ++h) {
            // The threads walk the same list in the same order, which makes them compete for the
            // last reference of a message. The list is only read until they are joined.
            holders.emplace_back([&messages] {
                for (CAcpBuf* msg : messages)
                    msg->Release();
            });
        }
        for (auto& t : holders)
            t.join();
        ASSERT_EQ(set.GetQueue(0)->GetCurrent(), 0);
    }
}

} // namespace

namespace {

// A class as a later message family writes it: a 32-byte form since this
// build, 28 bytes for peers before version 12.
class CTestWidened : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 32;
    using CAcpBuf::CAcpBuf;

    // Opens a zeroed word at offset 28 and then writes the new size into cbLength, since the
    // length is checked against the widened layout. A 28-byte image from version 11 becomes 32
    // bytes; from version 12 on nothing changes.
    static bool UpgradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
    {
        if (peerVersion >= 12)
            return true;
        image.insert(image.begin() + 28, {0, 0, 0, 0});
        kvn::ByteWriter length;
        length.u32le(static_cast<uint32_t>(image.size()));
        std::copy(length.data().begin(), length.data().end(), image.begin() + 8);
        return true;
    }
    // The reverse step: cuts the word at offsets 28 to 31, which an older peer does not know, and
    // lowers the length, as from 32 to 28.
    static bool DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion)
    {
        if (peerVersion >= 12)
            return true;
        image.erase(image.begin() + 28, image.begin() + 32);
        image[8] = static_cast<uint8_t>(image.size());
        return true;
    }
};

// Declares no version hooks and sets a body value in its constructor, which can use the setters
// because the base part is already built.
class CTestPlain : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 28;
    CTestPlain(uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam, CAcpQueueSet* set, int32_t refs)
        : CAcpBuf(msgid, cbLength, hAcp, lparam, set, refs)
    {
        SetU32(24, 99);  // an initial body value
    }
};

TEST(AcpBuf, ClassRowsPickUpVersionHooks)
{
    // Evaluated at compile time, so the hook detection must work in a constant expression, as a
    // static table needs.
    constexpr AcpMessageClass widened = AcpClassRow<CTestWidened>(0x2950, "CTestWidened");
    constexpr AcpMessageClass plain = AcpClassRow<CTestPlain>(0x2951, "CTestPlain");
    EXPECT_EQ(widened.fixedPart, 32u);
    ASSERT_NE(widened.upgrade, nullptr);
    ASSERT_NE(widened.downgrade, nullptr);
    EXPECT_EQ(plain.upgrade, nullptr);
    EXPECT_EQ(plain.downgrade, nullptr);

    // The words 1 and 2 sit at offsets 20 and 24, so the inserted zero lands behind them and the
    // downgrade removes exactly that word.
    auto image = Words({0, 0x2950, 28, 0, 0, 1, 2});
    ASSERT_TRUE(widened.upgrade(image, 11));
    EXPECT_EQ(image, Words({0, 0x2950, 32, 0, 0, 1, 2, 0}));
    ASSERT_TRUE(widened.downgrade(image, 11));
    EXPECT_EQ(image, Words({0, 0x2950, 28, 0, 0, 1, 2}));

    // The row's construct builds the class in storage with its initial values.
    void* storage = CAcpBuf::AllocateStorage(plain.fixedPart, nullptr);
    CAcpBuf* msg = plain.construct(storage, 0x2951, 28, 0, 0, nullptr, 1);
    EXPECT_NE(dynamic_cast<CTestPlain*>(msg), nullptr);
    EXPECT_EQ(msg->GetU32(24), 99u);
    EXPECT_EQ(msg->Release(), 0);
}

} // namespace
