#pragma once
// Peer records: the 20-byte header and its data that servers, the script
// starter and foreign programs exchange on peer links.
//
//   0  8  link id (ID records: text, blank padded) or the 64-bit token (LE)
//   8  8  type text, blank padded (NUL padding accepted when read)
//  16  2  reply length (LE)
//  18  2  data length (LE; big-endian when the type's first byte has its
//         high bit set, an EBCDIC record)
//  20  -  data
//
// Everything here is pure: bytes in, records and texts out. The reader
// thread feeds CPeerRecordReader what the socket gives; the writer builds
// whole records with BuildPeerRecord.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::peer {

inline constexpr size_t kHeaderSize = 20;
// A reader holds a whole record and one terminating zero byte.
inline constexpr size_t kBufferSize = 32800;
inline constexpr size_t kMaxDataLength = kBufferSize - kHeaderSize - 1;
inline constexpr size_t kLinkIdWidth = 8;
inline constexpr size_t kTypeWidth = 8;

inline constexpr std::string_view kTypeId = "ID";
inline constexpr std::string_view kTypeExec = "EXEC";
inline constexpr std::string_view kTypeUsrData = "USRDATA";
inline constexpr std::string_view kTypeDataRply = "DATARPLY";
inline constexpr std::string_view kTypeDataRerr = "DATARERR";
inline constexpr std::string_view kNonZoLinkId = "NONZO";
inline constexpr std::string_view kBusyText = "PEERNSVR BUSY";
inline constexpr std::string_view kNonZoScript = "PeerNsvr.rex";

// One record split into its fields.
struct PeerRecord {
    uint64_t token = 0;      // 0 for a record whose first field is a link id
    std::string linkId;      // empty when the first field holds a token
    std::string type;        // up to the first zero byte, trailing blanks removed
    uint16_t replyLength = 0;
    uint16_t dataLength = 0; // as announced in the header
    std::string data;        // the data bytes present (at most dataLength)
};

// True when the type byte marks an EBCDIC record (its data length is then
// big-endian).
inline bool IsNonAsciiTypeByte(uint8_t b)
{
    return (b & 0x80) != 0;
}

// The data length a header announces (the header must hold 20 bytes).
uint16_t HeaderDataLength(std::span<const uint8_t> header);

// Header with a link id: cut to 8 characters, blank padded.
std::vector<uint8_t> BuildIdHeader(std::string_view linkId, std::string_view type, uint16_t replyLength,
                                   uint16_t dataLength);
// Header with a token.
std::vector<uint8_t> BuildTokenHeader(uint64_t token, std::string_view type, uint16_t replyLength,
                                      uint16_t dataLength);
// A whole record: ID records carry the link id, all others the token. The
// data is cut at the 16-bit length field's limit.
std::vector<uint8_t> BuildPeerRecord(std::string_view type, std::string_view linkId, uint64_t token,
                                     uint16_t replyLength, std::string_view data);

// Splits a record image (header and data). False when it holds less than a
// header. The data is what follows the header, at most the announced length.
bool ParsePeerData(std::span<const uint8_t> image, PeerRecord& out);

// Log lines of a record (trace level); false for a non-ASCII record, which
// is only noted. The data is escaped before it reaches the log.
bool LogPeerMsg(std::span<const uint8_t> image);

bool ValidatePeerDataType(std::string_view type);
bool ValidatePeerQueryKeyword(std::string_view keyword);

// The data of this server's ID record.
std::string IdRecordData(bool replyWanted, bool scriptStarterPartner);

// What a received ID record's data asks for.
struct IdKeywords {
    bool replyWanted = false;    // "REPLY=YES"
    bool scriptStarter = false;  // "RRR=YES"
    bool gateway = false;        // "QDRGATEWAY"
};
IdKeywords ParseIdKeywords(std::string_view data);

// Header bytes, each with its high bit cleared, contain "ID@@@@@@" (an
// EBCDIC "ID" with six EBCDIC blanks).
bool IsEbcdicIdHeader(std::span<const uint8_t> header);

// "Ex ", "EX ", "ex " or "eX " at the start of the data.
bool HasExecPrefix(std::string_view data);
// The data without one leading exec prefix.
std::string_view StripExecPrefix(std::string_view data);
// A script command split at its first blank, leading blanks removed.
void SplitScriptCommand(std::string_view command, std::string& name, std::string& parameters);

// A gateway partner's reply longer than 150 characters in lines of 150,
// each without trailing white space, joined by 0x0A 0x0D.
std::string SplitGatewayReply(std::string_view data);

// The texts the server sends when a peer-started script ends.
std::string ScriptFailureText(int32_t completionCode, std::string_view scriptPath);
std::string ScriptCompletionText(int32_t completionCode, std::string_view scriptPath);

// The process-wide message token: the next value (the first is 1).
uint64_t NextMessageToken();

// A foreign program's bytes as the USRDATA record the server works with.
std::vector<uint8_t> MakeNonZoRecord(std::span<const uint8_t> bytes);

// Reassembles records from a byte stream split anywhere. Records that are
// whole come out of Take(); a header announcing more than the buffer holds
// makes the reader fail (the link ends) before any of its data is taken.
class CPeerRecordReader {
public:
    // Feeds bytes; returns false once the stream has failed.
    bool Feed(std::span<const uint8_t> bytes);
    bool HasRecord() const { return !m_records.empty(); }
    // The oldest whole record image (header and data).
    std::vector<uint8_t> Take();
    // Part of a record has arrived and the rest not yet.
    bool HasPartial() const { return !m_partial.empty(); }
    bool Failed() const { return m_bFailed; }
    // The data length of the header that made the reader fail.
    size_t OversizeLength() const { return m_nOversize; }

private:
    std::vector<uint8_t> m_partial;
    std::deque<std::vector<uint8_t>> m_records;
    bool m_bFailed = false;
    size_t m_nOversize = 0;
};

} // namespace kvn::peer
