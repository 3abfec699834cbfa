/*
 * Turns peer record fields into bytes and back, and produces the fixed texts and keyword checks
 * that go with them. Outgoing records get their header from one shared builder; incoming bytes
 * collect in CPeerRecordReader until a header and its announced data are complete, and
 * ParsePeerData splits such an image. Both directions depend on the same rule for the byte order
 * of the data length, so a change to one side needs the other. Apart from the atomic token
 * counter, state lives in the reader objects, which take no lock.
 */
#include "peer/peer_record.h"

#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/bytes.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>

namespace kvn::peer {

namespace {

// Strips blanks, tabs, CR and LF from the end; text made up of these alone becomes empty.
std::string TrimRight(std::string_view s)
{
    size_t end = s.size();
    while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n'))
        --end;
    return std::string(s.substr(0, end));
}

// Writes exactly width bytes, so the fields behind it keep their offsets: with width 8, "ID" gains
// six blanks and a ten-character text loses its last two.
void PutFixed(kvn::ByteWriter& w, std::string_view text, size_t width)
{
    const std::string_view cut = text.substr(0, std::min(text.size(), width));
    w.bytes(cut);
    for (size_t i = cut.size(); i < width; ++i)
        w.u8(' ');
}

// first must be exactly 8 bytes, which is not checked here; both callers ensure it with a padded
// link id or a 64-bit token.
std::vector<uint8_t> BuildHeader(std::span<const uint8_t> first, std::string_view type, uint16_t replyLength,
                                 uint16_t dataLength)
{
    kvn::ByteWriter w;
    w.bytes(first);
    PutFixed(w, type, kTypeWidth);
    w.u16le(replyLength);
    // Mirrors HeaderDataLength: a length of 300 (0x012C) goes out as 01 2C here and as 2C 01
    // otherwise. The reply length stays little-endian in both cases. The empty test protects
    // type[0].
    if (!type.empty() && IsNonAsciiTypeByte(static_cast<uint8_t>(type[0]))) {
        w.u8(static_cast<uint8_t>(dataLength >> 8));
        w.u8(static_cast<uint8_t>(dataLength));
    } else {
        w.u16le(dataLength);
    }
    return w.take();
}

std::atomic<uint64_t> s_nMessageToken{0};

} // namespace

uint16_t HeaderDataLength(std::span<const uint8_t> header)
{
    // A 0 can also mean a record without data, so callers that must tell the two apart check the
    // size themselves.
    if (header.size() < kHeaderSize)
        return 0;
    if (IsNonAsciiTypeByte(header[8]))
        return static_cast<uint16_t>((header[18] << 8) | header[19]);
    return static_cast<uint16_t>(header[18] | (header[19] << 8));
}

std::vector<uint8_t> BuildIdHeader(std::string_view linkId, std::string_view type, uint16_t replyLength,
                                   uint16_t dataLength)
{
    kvn::ByteWriter first;
    PutFixed(first, linkId, kLinkIdWidth);
    return BuildHeader(first.data(), type, replyLength, dataLength);
}

std::vector<uint8_t> BuildTokenHeader(uint64_t token, std::string_view type, uint16_t replyLength,
                                      uint16_t dataLength)
{
    kvn::ByteWriter first;
    first.u64le(token);
    return BuildHeader(first.data(), type, replyLength, dataLength);
}

std::vector<uint8_t> BuildPeerRecord(std::string_view type, std::string_view linkId, uint64_t token,
                                     uint16_t replyLength, std::string_view data)
{
    // Cutting before the cast keeps the length from wrapping: 70000 bytes would otherwise be
    // announced as 4464. This is the field's limit; CPeerRecordReader accepts at most 32779 data
    // bytes.
    const std::string_view cut = data.substr(0, std::min<size_t>(data.size(), 0xFFFF));
    const auto length = static_cast<uint16_t>(cut.size());
    std::vector<uint8_t> record = type == kTypeId ? BuildIdHeader(linkId, type, replyLength, length)
                                                  : BuildTokenHeader(token, type, replyLength, length);
    record.insert(record.end(), cut.begin(), cut.end());
    return record;
}

bool ParsePeerData(std::span<const uint8_t> image, PeerRecord& out)
{
    // Reset first, so a failed parse leaves no fields of an earlier record behind.
    out = PeerRecord{};
    if (image.size() < kHeaderSize)
        return false;
    kvn::ByteReader r(image);
    const std::span<const uint8_t> first = r.bytes(kLinkIdWidth);
    // A zero byte tells a token from a link id: blank-padded text has none, while a little-endian
    // token below 2^56 ends in at least one. Token 5 arrives as 05 and seven zeros.
    if (std::find(first.begin(), first.end(), 0) != first.end()) {
        kvn::ByteReader t(first);
        out.token = t.u64le();
    } else {
        out.linkId.assign(reinterpret_cast<const char*>(first.data()), first.size());
        while (!out.linkId.empty() && out.linkId.back() == ' ')
            out.linkId.pop_back();
    }
    const std::span<const uint8_t> type = r.bytes(kTypeWidth);
    // Without a zero byte find returns the end, so a type that fills the field, such as DATARPLY,
    // is taken with all 8 characters.
    size_t typeEnd = std::find(type.begin(), type.end(), 0) - type.begin();
    std::string typeText(reinterpret_cast<const char*>(type.data()), typeEnd);
    while (!typeText.empty() && typeText.back() == ' ')
        typeText.pop_back();
    out.type = std::move(typeText);
    out.replyLength = r.u16le();
    out.dataLength = HeaderDataLength(image);
    // If a header announces 100 bytes and 60 follow, dataLength stays 100 and data gets 60; bytes
    // beyond the announced length are ignored.
    const size_t present = std::min<size_t>(out.dataLength, image.size() - kHeaderSize);
    out.data.assign(reinterpret_cast<const char*>(image.data() + kHeaderSize), present);
    return true;
}

bool LogPeerMsg(std::span<const uint8_t> image)
{
    KVN_TRACE(TRACE_MASK_APP, "::LogPeerMsg");
    // Tested before the trace level, so the result is the same whether or not tracing is on.
    if (image.size() >= kHeaderSize && IsNonAsciiTypeByte(image[8])) {
        KVN_LOG(LOG_TRACE, "Received non-ASCII data.");
        return false;
    }
    // Skips the parsing and its string copies when the lines would not be written.
    if (!trace.Enabled(LOG_TRACE))
        return true;
    PeerRecord rec;
    ParsePeerData(image, rec);
    KVN_LOG(LOG_TRACE, "MsgToken: %" PRIu64, rec.token);
    KVN_LOG(LOG_TRACE, "Linkid: %s", kvn::EscapeForLog(rec.linkId).c_str());
    KVN_LOG(LOG_TRACE, "Datatype: %s", kvn::EscapeForLog(rec.type).c_str());
    KVN_LOG(LOG_TRACE, "ReplyLength: %d", static_cast<int>(rec.replyLength));
    KVN_LOG(LOG_TRACE, "SendLength: %d", static_cast<int>(rec.dataLength));
    KVN_LOG(LOG_TRACE, "SendString: %s", kvn::EscapeForLog(rec.data).c_str());
    return true;
}

bool ValidatePeerDataType(std::string_view type)
{
    KVN_TRACE(TRACE_MASK_APP, "::ValidatePeerDataType");
    // The comparison is exact, including case. An accepted type equals one of these constants and
    // can be logged as it is; a rejected one may hold arbitrary bytes and is escaped.
    const bool valid = type == kTypeDataRply || type == kTypeExec || type == kTypeUsrData || type == kTypeId ||
                       type == kTypeDataRerr;
    if (valid)
        KVN_LOG(LOG_STATE, "Valid data type: %s", std::string(type).c_str());
    else
        KVN_LOG(LOG_ERROR, "Invalid data type: %s", kvn::EscapeForLog(type).c_str());
    return valid;
}

bool ValidatePeerQueryKeyword(std::string_view keyword)
{
    KVN_TRACE(TRACE_MASK_APP, "::ValidatePeerQueryKeyword");
    const bool valid = keyword == "LINKID" || keyword == "LINKIDEXISTS" || keyword == "HOSTNAME";
    if (valid)
        KVN_LOG(LOG_STATE, "Valid keyword: %s", std::string(keyword).c_str());
    else
        KVN_LOG(LOG_ERROR, "Invalid keyword: %s", kvn::EscapeForLog(keyword).c_str());
    return valid;
}

std::string IdRecordData(bool replyWanted, bool scriptStarterPartner)
{
    std::string data = "NAME=KORVANE;VERSION=1;DATA=ASCII;TYPE=TEXT;";
    data += replyWanted ? "REPLY=YES" : "REPLY=NO";
    // The REPLY part has no closing semicolon, so this part brings its own. ParseIdKeywords looks
    // for RRR=YES, so RRR=OK does not set scriptStarter.
    if (scriptStarterPartner)
        data += ";RRR=OK";
    return data;
}

// Plain case-sensitive searches anywhere in the data, without splitting it at semicolons; order
// does not matter, and a keyword inside a longer word counts too.
IdKeywords ParseIdKeywords(std::string_view data)
{
    IdKeywords k;
    k.replyWanted = data.find("REPLY=YES") != std::string_view::npos;
    k.scriptStarter = data.find("RRR=YES") != std::string_view::npos;
    k.gateway = data.find("QDRGATEWAY") != std::string_view::npos;
    return k;
}

bool IsEbcdicIdHeader(std::span<const uint8_t> header)
{
    // EBCDIC I, D and blank are C9, C4 and 40; with the high bit cleared they read as 49, 44 and
    // 40, which is ASCII "ID" followed by @ signs.
    static constexpr std::string_view kEbcdicId = "ID@@@@@@";
    std::string cleared;
    cleared.reserve(header.size());
    for (uint8_t b : header)
        cleared.push_back(static_cast<char>(b & 0x7F));
    return cleared.find(kEbcdicId) != std::string::npos;
}

bool HasExecPrefix(std::string_view data)
{
    // The size test comes first to protect the indexing. The blank is required, so "EXEC" does not
    // match.
    return data.size() >= 3 && (data[0] == 'E' || data[0] == 'e') && (data[1] == 'X' || data[1] == 'x') &&
           data[2] == ' ';
}

std::string_view StripExecPrefix(std::string_view data)
{
    return HasExecPrefix(data) ? data.substr(3) : data;
}

// "  run  a b" gives the name "run" and the parameters "a b"; trailing blanks of the parameters
// stay. Only blanks separate, not tabs. command must not view the strings behind name or
// parameters, because they are written while it is still being read.
void SplitScriptCommand(std::string_view command, std::string& name, std::string& parameters)
{
    const size_t start = command.find_first_not_of(' ');
    command = start == std::string_view::npos ? std::string_view{} : command.substr(start);
    const size_t blank = command.find(' ');
    // Without a blank the position is npos and substr takes the whole command as the name.
    name = std::string(command.substr(0, blank));
    parameters.clear();
    if (blank != std::string_view::npos) {
        std::string_view rest = command.substr(blank);
        const size_t p = rest.find_first_not_of(' ');
        if (p != std::string_view::npos)
            parameters = std::string(rest.substr(p));
    }
}

std::string SplitGatewayReply(std::string_view data)
{
    static constexpr size_t kLine = 150;
    // Short replies go back untouched, trailing white space included.
    if (data.size() <= kLine)
        return std::string(data);
    std::string out;
    // Cuts by count alone, regardless of words or line breaks already in the text: 310 characters
    // become pieces of 150, 150 and 10 before trimming.
    for (size_t pos = 0; pos < data.size(); pos += kLine) {
        if (pos > 0)
            out += "\x0A\x0D";
        out += TrimRight(data.substr(pos, kLine));
    }
    // If the last pieces were all white space, separators are left at the end; this trim removes
    // them, as both their bytes count as white space.
    return TrimRight(out);
}

std::string ScriptFailureText(int32_t completionCode, std::string_view scriptPath)
{
    const std::string path(scriptPath);
    switch (completionCode) {
    case -3:
        return "DATARPLY ERROR - RETURN=3;REASON=Failure during initialization - REXX script " + path +
               " was not found.";
    case -4:
        return "DATARPLY ERROR - RETURN=4;REASON=A program interruption occurred during execution of REXX script " +
               path;
    case -5:
        return "DATARPLY ERROR - RETURN=5;REASON=A system error occurred during execution of REXX script " + path;
    // Any other code lands here, 0 included, and its value does not appear in the text.
    default:
        return "DATARPLY ERROR - RETURN=99;REASON=Unknown error occurred during execution of REXX script " + path;
    }
}

std::string ScriptCompletionText(int32_t completionCode, std::string_view scriptPath)
{
    const std::string path(scriptPath);
    if (completionCode == 0)
        return "DATARPLY OK - Script completed: " + path;
    // Every nonzero code is reported as RETURN=1; a script ending with 8 reads the same as one
    // ending with 1.
    return "DATARPLY OK - Script completed RETURN=1 " + path;
}

uint64_t NextMessageToken()
{
    // The atomic increment gives concurrent callers different values. Starting at 1 leaves 0 for
    // records without a token.
    return ++s_nMessageToken;
}

std::vector<uint8_t> MakeNonZoRecord(std::span<const uint8_t> bytes)
{
    // Bytes past 32779 are dropped, so a caller with more must split them first. The limit makes
    // the record fit a reader's buffer and keeps the 16-bit cast exact.
    const size_t count = std::min(bytes.size(), kMaxDataLength);
    std::vector<uint8_t> record =
        BuildIdHeader(kNonZoLinkId, kTypeUsrData, 0, static_cast<uint16_t>(count));
    record.insert(record.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    return record;
}

// Each pass takes no more than the current header or data still needs, so one call may finish
// several records or none. A 25-byte record arriving as 12 and 13 bytes is taken as 12, then 8 to
// complete the header, then 5 of data.
bool CPeerRecordReader::Feed(std::span<const uint8_t> bytes)
{
    while (!m_bFailed && !bytes.empty()) {
        size_t want = kHeaderSize;
        if (m_partial.size() >= kHeaderSize)
            want = kHeaderSize + HeaderDataLength(m_partial);
        const size_t take = std::min(want - m_partial.size(), bytes.size());
        m_partial.insert(m_partial.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        // Checked as soon as the header is complete, before data is stored. With the terminating
        // byte counted, 32779 data bytes give exactly 32800 and pass; 32780 fail.
        if (m_partial.size() == kHeaderSize) {
            const size_t length = HeaderDataLength(m_partial);
            if (kHeaderSize + length + 1 > kBufferSize) {
                // The failure is permanent: later calls take nothing and return false. Records
                // completed earlier can still be fetched with Take.
                m_bFailed = true;
                m_nOversize = length;
                return false;
            }
        }
        // A record without data is complete right after its header, in the same pass.
        if (m_partial.size() >= kHeaderSize && m_partial.size() == kHeaderSize + HeaderDataLength(m_partial)) {
            m_records.push_back(std::move(m_partial));
            // A moved-from vector has no guaranteed content; clearing it makes the next record
            // start from an empty buffer.
            m_partial.clear();
        }
    }
    return !m_bFailed;
}

std::vector<uint8_t> CPeerRecordReader::Take()
{
    // An empty result means no record is waiting; a real image has at least the 20 header bytes.
    if (m_records.empty())
        return {};
    std::vector<uint8_t> rec = std::move(m_records.front());
    m_records.pop_front();
    return rec;
}

} // namespace kvn::peer
