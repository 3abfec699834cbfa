/*
 * Builds, checks, reads and folds the messages that carry a run of screen cells. On the way out,
 * CreateScreenUpdate puts an update through IsValidUpdate before writing it into a message. On the
 * way in, a message or a raw image ends up in ParseScreenBody, which applies the same limits to
 * the received values. CAcpScreenFold::Apply checks an update once more and merges it into the one
 * image that the fold keeps between calls.
 */
#include "acp/acp_msg_screen.h"

#include "acp/acp_ids.h"
#include "log/trace.h"

bool CAcpFullScreen::IsValidUpdate(const AcpScreenUpdate& update)
{
    // Computed in 64 bits so that large values cannot wrap into the allowed range: 65536 rows of
    // 65536 columns would come out as 0 in 32 bits.
    const uint64_t screen = uint64_t{update.rows} * update.cols;
    return screen <= kMaxCells && uint64_t{update.first} + update.cells.size() <= screen;
}

CAcpBuf* CAcpFullScreen::CreateScreenUpdate(uint32_t msgid, uint32_t hAcp, const AcpScreenUpdate& update,
                                            CAcpQueueSet* set, int32_t refCount)
{
    if (!IsValidUpdate(update))
        return nullptr;
    kvn::ByteWriter w;
    w.u32le(update.cursor);
    w.u32le(update.flags);
    w.u32le(update.rows);
    w.u32le(update.cols);
    w.u32le(update.first);
    w.u32le(static_cast<uint32_t>(update.cells.size()));
    for (const AcpKeyCell& cell : update.cells) {
        w.u16le(cell.character);
        w.u16le(cell.attributes);
    }
    CAcpBuf* msg = CreateByMessageId(msgid, static_cast<uint32_t>(kHeaderSize + w.size()), hAcp, 0, set, refCount);
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return msg;
}

namespace {

// The checked body of a screen message; in stands at offset 24.
bool ParseScreenBody(kvn::ByteReader in, uint32_t msgid, uint32_t cbLength, AcpScreenUpdate& update)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpFullScreen::ReadScreenUpdate");
    update.cursor = in.u32le();
    update.flags = in.u32le();
    update.rows = in.u32le();
    update.cols = in.u32le();
    update.first = in.u32le();
    const uint32_t count = in.u32le();
    const uint64_t screen = uint64_t{update.rows} * update.cols;
    // The count has to explain cbLength exactly: 10 cells need 48 + 40 = 88 bytes. All limits are
    // tested before the resize below, so a received count cannot make it allocate more than
    // kMaxCells cells.
    if (!in.ok() || CAcpFullScreen::kFixedPart + uint64_t{count} * 4 != cbLength ||
        screen > CAcpFullScreen::kMaxCells || uint64_t{update.first} + count > screen ||
        in.remaining() < uint64_t{count} * 4) {
        KVN_LOG(LOG_ERROR, "Screen update dropped. msgid: 0x%x cbLength: %u rows: %u cols: %u first: %u count: %u",
                msgid, cbLength, update.rows, update.cols, update.first, count);
        update.cells.clear();
        return false;
    }
    update.cells.resize(count);
    for (AcpKeyCell& cell : update.cells) {
        cell.character = in.u16le();
        cell.attributes = in.u16le();
    }
    return in.ok();
}

} // namespace

bool CAcpFullScreen::ReadScreenUpdate(const CAcpBuf& msg, AcpScreenUpdate& update)
{
    return ParseScreenBody(msg.BodyReader(), msg.msgid, msg.cbLength, update);
}

bool CAcpFullScreen::ReadScreenImage(std::span<const uint8_t> image, AcpScreenUpdate& update)
{
    kvn::ByteReader in(image);
    const AcpHeader hdr = AcpHeader::Read(in);
    // The image may be longer than the message in it; bytes behind cbLength are not parsed.
    if (!in.ok() || hdr.cbLength > image.size()) {
        update.cells.clear();
        return false;
    }
    return ParseScreenBody(kvn::ByteReader(image.subspan(kHeaderSize, hdr.cbLength - kHeaderSize)), hdr.msgid,
                           hdr.cbLength, update);
}

bool CAcpScreenFold::Apply(const AcpScreenUpdate& update)
{
    if (!CAcpFullScreen::IsValidUpdate(update))
        return false;
    // Starting again also drops a bell collected so far, because the whole image is replaced.
    if (m_image.cells.empty() || update.rows != m_image.rows || update.cols != m_image.cols) {
        m_image = AcpScreenUpdate{};
        m_image.rows = update.rows;
        m_image.cols = update.cols;
        m_image.cells.assign(uint64_t{update.rows} * update.cols, AcpKeyCell{0, ACP_CELL_UNCHANGED});
    }
    // The check at the top guarantees that first + count stays within rows * cols, which is the
    // size of the folded cells here.
    std::copy(update.cells.begin(), update.cells.end(), m_image.cells.begin() + update.first);
    m_image.cursor = update.cursor;
    // Of the old flags only the bell survives: flags 1, then 2, then 0 fold to 1, then 3, then 1.
    m_image.flags = (m_image.flags & ACP_SCREEN_BELL) | update.flags;
    return true;
}
