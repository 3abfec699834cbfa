/*
 * Tests the peer record code from header bytes up to the text helpers. A record is a 20-byte
 * header and its data: bytes 0-7 hold a link id or a binary token, 8-15 the type, 16-17 the reply
 * length and 18-19 the data length. Records made by the builders go through ParsePeerData or, as a
 * stream in pieces, through CPeerRecordReader, where Feed comes first and Take follows only once
 * HasRecord is true. The remaining tests compare keyword, command, gateway and end-of-script texts
 * with fixed strings.
 */
#include "peer/peer_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kvn::peer;

namespace {

std::vector<uint8_t> Bytes(std::string_view s)
{
    return {s.begin(), s.end()};
}

// Copies n bytes starting at from without a bounds check, so the caller must know the record is
// long enough.
std::string Text(const std::vector<uint8_t>& v, size_t from, size_t n)
{
    return std::string(v.begin() + static_cast<std::ptrdiff_t>(from),
                       v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

} // namespace

TEST(PeerRecord, IdHeaderPadsAndCutsTheLinkId)
{
    struct Case {
        const char* linkId;
        const char* field;
    } cases[] = {
        {"ABCDEFGH", "ABCDEFGH"},
        {"ABC", "ABC     "},
        {"ABCDEFGHIJ", "ABCDEFGH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linkId);
        const std::vector<uint8_t> rec = BuildPeerRecord(kTypeId, c.linkId, 0, 0, "X");
        ASSERT_EQ(rec.size(), kHeaderSize + 1);
        EXPECT_EQ(Text(rec, 0, 8), c.field);
        EXPECT_EQ(Text(rec, 8, 8), "ID      ");
        // The single data byte "X" gives length 1, low byte first.
        EXPECT_EQ(rec[18], 1);
        EXPECT_EQ(rec[19], 0);
    }
}

TEST(PeerRecord, TokenRecordsRoundTripLittleEndian)
{
    const std::vector<uint8_t> rec = BuildPeerRecord(kTypeExec, "", 0x0102, 100, "Ex job.rex a b");
    // The token goes out low byte first, so 0x0102 starts with 02 01.
    EXPECT_EQ(rec[0], 0x02);
    EXPECT_EQ(rec[1], 0x01);
    EXPECT_EQ(rec[16], 100);
    EXPECT_EQ(rec[17], 0);
    EXPECT_EQ(rec[18], 14);
    PeerRecord out;
    ASSERT_TRUE(ParsePeerData(rec, out));
    EXPECT_EQ(out.token, 0x0102u);
    // The token's upper bytes are zero, and a zero byte in the first field marks it as a token, so
    // no link id comes back.
    EXPECT_EQ(out.linkId, "");
    EXPECT_EQ(out.type, "EXEC");
    EXPECT_EQ(out.replyLength, 100);
    EXPECT_EQ(out.data, "Ex job.rex a b");
}

TEST(PeerRecord, FirstFieldWithAZeroByteIsAToken)
{
    // An ID record whose first field holds a zero byte: a token, no link id.
    std::vector<uint8_t> rec = Bytes(std::string("AB\0CDEFG", 8));
    // Six of the ten NULs fill the type field and the last four are zero reply and data lengths.
    // The explicit count keeps std::string from stopping at the first NUL.
    const std::vector<uint8_t> rest = Bytes(std::string("ID\0\0\0\0\0\0\0\0\0\0", 12));
    rec.insert(rec.end(), rest.begin(), rest.end());
    PeerRecord out;
    ASSERT_TRUE(ParsePeerData(rec, out));
    EXPECT_TRUE(out.linkId.empty());
    EXPECT_NE(out.token, 0u);
    EXPECT_EQ(out.type, "ID"); // NUL padding accepted
    // One byte short of a header is refused.
    EXPECT_FALSE(ParsePeerData(std::vector<uint8_t>(19, 'A'), out));
}

TEST(PeerRecord, HighBitTypeHasBigEndianLengthAlsoInPieces)
{
    // Type bytes with the high bit set switch the data length to big-endian: 01 02 then means 258,
    // where little-endian order would give 513.
    std::vector<uint8_t> header = BuildIdHeader("LINK", "\xC9\xC4", 0, 0);
    header[18] = 0x01; // 0x0102 big-endian
    header[19] = 0x02;
    EXPECT_EQ(HeaderDataLength(header), 0x0102);
    std::vector<uint8_t> stream = header;
    stream.insert(stream.end(), 0x0102, 'd');
    CPeerRecordReader reader;
    // Seven bytes end inside the first field, so the reader must hold them before it can know the
    // type or the length.
    ASSERT_TRUE(reader.Feed(std::span(stream).first(7)));
    EXPECT_TRUE(reader.HasPartial());
    ASSERT_TRUE(reader.Feed(std::span(stream).subspan(7)));
    ASSERT_TRUE(reader.HasRecord());
    EXPECT_EQ(reader.Take().size(), kHeaderSize + 0x0102);
    EXPECT_FALSE(reader.HasPartial());
}

TEST(PeerRecord, ReaderSplitAtEveryByte)
{
    std::vector<uint8_t> stream;
    // The mix covers a record without data, which is complete as soon as its header is, and one of
    // 300 bytes (0x012C), which needs both length bytes.
    const std::vector<std::vector<uint8_t>> records = {
        BuildPeerRecord(kTypeId, "PEER1", 0, 0, IdRecordData(true, false)),
        BuildPeerRecord(kTypeUsrData, "", 7, 0, ""),
        BuildPeerRecord(kTypeExec, "", 8, 100, "ex job.rex a b"),
        BuildPeerRecord(kTypeDataRply, "", 9, 0, std::string(300, 'r')),
    };
    for (const auto& r : records)
        stream.insert(stream.end(), r.begin(), r.end());
    // Each cut leaves two non-empty pieces, so it falls once at every place inside a header,
    // inside data and between two records.
    for (size_t split = 1; split < stream.size(); ++split) {
        SCOPED_TRACE(split);
        CPeerRecordReader reader;
        ASSERT_TRUE(reader.Feed(std::span(stream).first(split)));
        ASSERT_TRUE(reader.Feed(std::span(stream).subspan(split)));
        for (const auto& r : records) {
            ASSERT_TRUE(reader.HasRecord());
            EXPECT_EQ(reader.Take(), r);
        }
        EXPECT_FALSE(reader.HasRecord());
        EXPECT_FALSE(reader.HasPartial());
    }
    // Byte by byte.
    CPeerRecordReader reader;
    size_t taken = 0;
    for (uint8_t b : stream) {
        ASSERT_TRUE(reader.Feed(std::span(&b, 1)));
        // Records are taken as soon as they complete, unlike above, where the whole stream is fed
        // before the first Take.
        while (reader.HasRecord()) {
            // Stops the test before a surplus record would index past the end of records.
            ASSERT_LT(taken, records.size());
            EXPECT_EQ(reader.Take(), records[taken++]);
        }
    }
    EXPECT_EQ(taken, records.size());
}

TEST(PeerRecord, OversizedHeaderFailsBeforeItsData)
{
    // The first two lengths sit on either side of the limit. 40000 would be negative as a signed
    // 16-bit number, so it also shows that the length is read as unsigned.
    struct Case {
        size_t length;
        bool fits;
    } cases[] = {{kMaxDataLength, true}, {kMaxDataLength + 1, false}, {40000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> header = BuildTokenHeader(1, kTypeUsrData, 0, static_cast<uint16_t>(c.length));
        CPeerRecordReader reader;
        // Only the header is fed: the verdict comes from its length field, without waiting for
        // data.
        EXPECT_EQ(reader.Feed(header), c.fits);
        EXPECT_EQ(reader.Failed(), !c.fits);
        if (!c.fits) {
            EXPECT_EQ(reader.OversizeLength(), c.length);
        }
    }
}

TEST(PeerRecord, ValidationAndIdKeywords)
{
    for (const char* t : {"ID", "EXEC", "USRDATA", "DATARPLY", "DATARERR"})
        EXPECT_TRUE(ValidatePeerDataType(t)) << t;
    // Types match whole and in upper case: "EXECUTE" merely starts with a valid type, and "DATA"
    // is only the start of one.
    for (const char* t : {"", "id", "EXECUTE", "DATA"})
        EXPECT_FALSE(ValidatePeerDataType(t)) << t;
    for (const char* k : {"LINKID", "LINKIDEXISTS", "HOSTNAME"})
        EXPECT_TRUE(ValidatePeerQueryKeyword(k)) << k;
    EXPECT_FALSE(ValidatePeerQueryKeyword("linkid"));

    // The first argument selects REPLY=YES or REPLY=NO, the second appends RRR=OK.
    EXPECT_EQ(IdRecordData(true, false), "NAME=KORVANE;VERSION=1;DATA=ASCII;TYPE=TEXT;REPLY=YES");
    EXPECT_EQ(IdRecordData(false, true), "NAME=KORVANE;VERSION=1;DATA=ASCII;TYPE=TEXT;REPLY=NO;RRR=OK");
    // Two flags need the value YES after their keyword, while QDRGATEWAY counts as a bare word.
    const IdKeywords k = ParseIdKeywords("NAME=X;REPLY=YES;RRR=YES;QDRGATEWAY");
    EXPECT_TRUE(k.replyWanted);
    EXPECT_TRUE(k.scriptStarter);
    EXPECT_TRUE(k.gateway);
    const IdKeywords none = ParseIdKeywords("REPLY=NO");
    EXPECT_FALSE(none.replyWanted || none.scriptStarter || none.gateway);
}

TEST(PeerRecord, EbcdicIdDetection)
{
    // "ID" and six blanks in EBCDIC: C9 C4 40 40 40 40 40 40.
    std::vector<uint8_t> header(20, 0x40);
    const uint8_t type[] = {0xC9, 0xC4, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
    std::copy(std::begin(type), std::end(type), header.begin() + 8);
    EXPECT_TRUE(IsEbcdicIdHeader(header));
    // One changed letter in the type is enough to fail the match.
    header[9] = 0xC5;
    EXPECT_FALSE(IsEbcdicIdHeader(header));
}

TEST(PeerRecord, ExecPrefixesAndCommands)
{
    // The prefix is "ex" in any letter case followed by a blank, so "Execute" and a lone "Ex" are
    // left whole and become the name. Runs of blanks around the name are dropped, and what follows
    // is kept as the parameters.
    struct Case {
        const char* data;
        bool exec;
        const char* name;
        const char* params;
    } cases[] = {
        {"Ex job.rex a b", true, "job.rex", "a b"},
        {"EX job.rex", true, "job.rex", ""},
        {"ex   job.rex    a b", true, "job.rex", "a b"},
        {"eX job.rex a", true, "job.rex", "a"},
        {"Execute job.rex a b", false, "Execute", "job.rex a b"},
        {"Ex", false, "Ex", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(HasExecPrefix(c.data), c.exec);
        std::string name, params;
        SplitScriptCommand(StripExecPrefix(c.data), name, params);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(params, c.params);
    }
}

TEST(PeerRecord, GatewayReplyLines)
{
    // Lines are 150 characters wide: the 148 letters and two blanks fill the first one exactly.
    // Its trailing blanks go, and 0A 0D is put between it and the next line.
    std::string data = std::string(148, 'a') + "  " + std::string(150, 'b');
    EXPECT_EQ(SplitGatewayReply(data), std::string(148, 'a') + "\x0A\x0D" + std::string(150, 'b'));
    // The three blanks after a full line leave nothing, so no line break is added for them.
    EXPECT_EQ(SplitGatewayReply(std::string(150, 'c') + "   "), std::string(150, 'c'));
    // Text shorter than one line keeps its trailing blanks.
    EXPECT_EQ(SplitGatewayReply("short  "), "short  ");
}

TEST(PeerRecord, EndOfScriptTexts)
{
    EXPECT_EQ(ScriptFailureText(-3, "missing.rex"),
              "DATARPLY ERROR - RETURN=3;REASON=Failure during initialization - REXX script missing.rex was not found.");
    EXPECT_EQ(ScriptFailureText(-4, "a.rex"),
              "DATARPLY ERROR - RETURN=4;REASON=A program interruption occurred during execution of REXX script a.rex");
    EXPECT_EQ(ScriptFailureText(-5, "a.rex"),
              "DATARPLY ERROR - RETURN=5;REASON=A system error occurred during execution of REXX script a.rex");
    // A code without a text of its own is reported as 99, not as its positive value.
    EXPECT_EQ(ScriptFailureText(-9, "a.rex"),
              "DATARPLY ERROR - RETURN=99;REASON=Unknown error occurred during execution of REXX script a.rex");
    EXPECT_EQ(ScriptCompletionText(0, "job.rex"), "DATARPLY OK - Script completed: job.rex");
    // The text for a result of 2 carries RETURN=1, so the number shown is not the argument.
    EXPECT_EQ(ScriptCompletionText(2, "job.rex"), "DATARPLY OK - Script completed RETURN=1 job.rex");
}

TEST(PeerRecord, ForeignBytesAndTokens)
{
    // Bytes that came without a header are wrapped as USRDATA under the link id NONZO,
    // blank-padded in the record and trimmed again by the parser.
    const std::vector<uint8_t> rec = MakeNonZoRecord(Bytes("hello"));
    PeerRecord out;
    ASSERT_TRUE(ParsePeerData(rec, out));
    EXPECT_EQ(out.linkId, "NONZO");
    EXPECT_EQ(Text(rec, 0, 8), "NONZO   ");
    EXPECT_EQ(out.type, "USRDATA");
    EXPECT_EQ(out.dataLength, 5);
    EXPECT_EQ(out.data, "hello");
    const uint64_t a = NextMessageToken();
    // Holds only while nothing else in the process draws a token between the two calls.
    EXPECT_EQ(NextMessageToken(), a + 1);
}
