/*
 * Builds, reads, counts and converts protocol messages, each an object with its body behind it in
 * one block from a queue set or the heap. Received bytes are unpacked by InflateImage if
 * compressed; CreateFromImage then checks and upgrades an image before CreateByMessageId makes the
 * object. For sending, BuildWireImage downgrades and compresses a copy. Field access uses offsets
 * from the start of the image, header included, and is bounded by At. The Release that brings the
 * count to zero destroys the object and returns its block.
 */
#include "acp/acp_buf.h"

#include "acp/acp.h"
#include "log/trace.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

static_assert(sizeof(CAcpBuf) <= kAcpElemObjectRoom, "the message object must fit in front of its body");

namespace {

// Rewrites the header at the start of an image with a new length.
void SetImageLength(std::vector<uint8_t>& image, AcpHeader hdr, size_t length)
{
    hdr.cbLength = static_cast<uint32_t>(length);
    kvn::ByteWriter head;
    hdr.Write(head);
    std::copy(head.data().begin(), head.data().end(), image.begin());
}

} // namespace

// Six little-endian words, 24 bytes; the first and last are written as zero and skipped again by
// Read.
void AcpHeader::Write(kvn::ByteWriter& out) const
{
    out.u32le(0);
    out.u32le(msgid);
    out.u32le(cbLength);
    out.u32le(hAcp);
    out.u32le(lparam);
    out.u32le(0);
}

AcpHeader AcpHeader::Read(kvn::ByteReader& in)
{
    AcpHeader hdr;
    in.skip(4);
    hdr.msgid = in.u32le();
    hdr.cbLength = in.u32le();
    hdr.hAcp = in.u32le();
    hdr.lparam = in.u32le();
    in.skip(4);
    return hdr;
}

bool AcpHeader::IsValid() const
{
    return cbLength >= kSize && cbLength <= kMaxLength && msgid >= kFirstId && msgid <= kLastId;
}

CAcpBuf::CAcpBuf(uint32_t id, uint32_t length, uint32_t handle, uint32_t param, CAcpQueueSet* set,
                 int32_t refCount)
    : msgid(id), cbLength(length), hAcp(handle), lparam(param), pElemHdr(nullptr)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpBuf::CAcpBuf");
    m_nBodyRoom = cbLength > kHeaderSize ? cbLength - kHeaderSize : 0;
    if (refCount < 1) {
        KVN_LOG(LOG_ERROR, "Invalid reference count %i; 1 used", refCount);
        refCount = 1;
    }
    if (set) {
        // The element header is located from the object's own address, so a message given a set
        // must be constructed at the start of an element's data.
        pElemHdr = CAcpQueueElemHdr::FromData(this);
        pElemHdr->SetRefCount(refCount);
    } else {
        if (refCount > 1)
            KVN_LOG(LOG_ERROR, "AcpQueueSet should not be zero with a refcount of %i", refCount);
        m_nHeapRefs.store(refCount, std::memory_order_relaxed);
    }
}

// The heap branch reserves the same room for the object that a pool element has, so the body
// offset is the same either way. The nothrow form turns a lack of memory into null, which
// CreateByMessageId passes on.
void* CAcpBuf::AllocateStorage(uint32_t storageLength, CAcpQueueSet* set)
{
    if (set)
        return set->AcquireElement(storageLength);
    const size_t body = storageLength > kHeaderSize ? storageLength - kHeaderSize : 0;
    return ::operator new(kAcpElemObjectRoom + body, std::nothrow);
}

CAcpBuf* CAcpBuf::CreateByMessageId(uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam,
                                    CAcpQueueSet* set, int32_t refCount)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpBuf::CreateByMessageId");
    const AcpMessageClass* cls = FindAcpMessageClass(msgid);
    const uint32_t fixedPart = cls ? cls->fixedPart : kHeaderSize;
    // cbLength may be below the fixed part; the storage still covers all fixed fields. With a
    // 24-byte header, cbLength 30 and a fixed part of 48, the body room is 24 bytes, not 6, which
    // is why m_nBodyRoom is set again after construction.
    const uint32_t storageLength = std::max(cbLength, fixedPart);
    void* storage = AllocateStorage(storageLength, set);
    if (!storage)
        return nullptr;
    // The fixed part starts cleared: no bytes of an earlier message of the
    // same element can travel with this one.
    uint8_t* body = static_cast<uint8_t*>(storage) + kAcpElemObjectRoom;
    std::memset(body, 0, fixedPart - kHeaderSize);
    CAcpBuf* message = cls ? cls->construct(storage, msgid, cbLength, hAcp, lparam, set, refCount)
                           : ::new (storage) CAcpBuf(msgid, cbLength, hAcp, lparam, set, refCount);
    message->m_nBodyRoom = storageLength - kHeaderSize;
    return message;
}

CAcpBuf* CAcpBuf::CreateFromImage(CAcpQueueSet* set, std::span<const uint8_t> image, int32_t refCount,
                                  uint32_t peerVersion)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpBuf::CreateFromImage");
    kvn::ByteReader in(image);
    AcpHeader hdr = AcpHeader::Read(in);
    if (!in.ok() || !hdr.IsValid() || image.size() < hdr.cbLength) {
        KVN_LOG(LOG_ERROR, "Bad ACP message image. msgid: 0x%x cbLength: %u bytes: %zu", hdr.msgid, hdr.cbLength,
                image.size());
        return nullptr;
    }
    // Bytes behind the message are tolerated but dropped, so the upgrade and the copy see exactly
    // cbLength bytes.
    image = image.first(hdr.cbLength);

    const AcpMessageClass* cls = FindAcpMessageClass(hdr.msgid);
    std::vector<uint8_t> upgraded;
    if (cls && cls->upgrade && peerVersion < CAcp::kAcpVersion) {
        upgraded.assign(image.begin(), image.end());
        if (!cls->upgrade(upgraded, peerVersion)) {
            KVN_LOG(LOG_ERROR, "Message from ACP version %u refused. msgid: 0x%x", peerVersion, hdr.msgid);
            return nullptr;
        }
        // The upgrade may change length and header, so both are checked again, and this time the
        // size must match exactly. The vector is declared outside this block because image points
        // into it until the final copy.
        kvn::ByteReader again(upgraded);
        hdr = AcpHeader::Read(again);
        if (!again.ok() || !hdr.IsValid() || upgraded.size() != hdr.cbLength) {
            KVN_LOG(LOG_ERROR, "Upgraded message image is bad. msgid: 0x%x cbLength: %u", hdr.msgid, hdr.cbLength);
            return nullptr;
        }
        image = upgraded;
    }

    const uint32_t fixedPart = cls ? cls->fixedPart : kHeaderSize;
    if (hdr.cbLength < fixedPart) {
        KVN_LOG(LOG_ERROR, "Message shorter than its fixed part. msgid: 0x%x cbLength: %u fixed: %u", hdr.msgid,
                hdr.cbLength, fixedPart);
        return nullptr;
    }
    CAcpBuf* message = CreateByMessageId(hdr.msgid, hdr.cbLength, hdr.hAcp, hdr.lparam, set, refCount);
    if (!message)
        return nullptr;
    std::copy(image.begin() + kHeaderSize, image.end(), message->BodyStart());
    return message;
}

int32_t CAcpBuf::Release(int32_t n)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpBuf::Release");
    int32_t left;
    if (pElemHdr) {
        KVN_LOG(LOG_STATE, "Release CAcpBuf. hAcp: %x msgid: %u hSession: %u", hAcp, msgid, hAcp & 0xFFFF);
        left = pElemHdr->Release(n);
    } else {
        left = m_nHeapRefs.fetch_sub(n, std::memory_order_acq_rel) - n;
    }
    KVN_LOG(LOG_STATE, "Queue ref count: %i", left);
    if (left < 0) {
        KVN_LOG(LOG_ERROR, "Message released too often. msgid: 0x%x count: %i", msgid, left);
        return left;
    }
    // Other holders remain and may free the message at any moment, so nothing of the object is
    // touched on this path.
    if (left > 0)
        return left;
    // Both pointers are saved before the destructor ends the object's life, since pElemHdr is a
    // member. The destructor is called by hand because the object was made with placement new; its
    // block is returned separately.
    CAcpQueueElemHdr* elem = pElemHdr;
    void* storage = this;
    this->~CAcpBuf();
    if (elem)
        elem->GetQueue()->FreeQueueElement(elem);
    else
        ::operator delete(storage);
    return 0;
}

void CAcpBuf::SetSessionHandle(uint16_t hSession)
{
    hAcp = (hAcp & 0xFFFF0000u) | hSession;
}

// Family starts lie 0x200 apart and are tested from the top, so the highest one not above id wins:
// 0x1925 has base 0x1400 and gives 0x1800. Smaller ids fall back to the base, and the top family
// takes the rest of its range, so 0x1F00 gives 0x1C00.
uint32_t CAcpBuf::GetMessageClass(uint32_t id)
{
    const uint32_t base = id <= 0x1FFF ? 0x1400 : 0x2000;
    for (uint32_t family = 4; family > 0; --family) {
        const uint32_t start = base + family * 0x200;
        if (id >= start)
            return start;
    }
    return base;
}

uint8_t* CAcpBuf::At(size_t offset, size_t n)
{
    // Testing n first and then subtracting it from the room keeps huge offsets or lengths from
    // wrapping. With a room of 24 and a 24-byte header, offset 44 with n 4 just fits and 45 is
    // refused; n 0 at the very end is allowed.
    if (offset < kHeaderSize || n > m_nBodyRoom || offset - kHeaderSize > m_nBodyRoom - n)
        return nullptr;
    return BodyStart() + (offset - kHeaderSize);
}

const uint8_t* CAcpBuf::At(size_t offset, size_t n) const
{
    return const_cast<CAcpBuf*>(this)->At(offset, n);
}

// A read outside the body room gives 0, so a caller cannot tell a missing field from a zero one.
uint8_t CAcpBuf::GetU8(size_t offset) const
{
    const uint8_t* p = At(offset, 1);
    return p ? *p : 0;
}

uint16_t CAcpBuf::GetU16(size_t offset) const
{
    const uint8_t* p = At(offset, 2);
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
}

uint32_t CAcpBuf::GetU32(size_t offset) const
{
    const uint8_t* p = At(offset, 4);
    if (!p)
        return 0;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

double CAcpBuf::GetF64(size_t offset) const
{
    const uint64_t bits = static_cast<uint64_t>(GetU32(offset)) | static_cast<uint64_t>(GetU32(offset + 4)) << 32;
    // All 8 bytes are checked together, since one half could lie in the room and the other not;
    // the result is then 0.0 rather than half a number.
    return At(offset, 8) ? std::bit_cast<double>(bits) : 0.0;
}

std::span<const uint8_t> CAcpBuf::GetBytes(size_t offset, size_t n) const
{
    const uint8_t* p = At(offset, n);
    return p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
}

std::string CAcpBuf::GetFixedText(size_t offset, size_t width) const
{
    const auto bytes = GetBytes(offset, width);
    // A field filled to its width has no zero; the search then ends at the field's end and the
    // text has the full width.
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return std::string(bytes.begin(), end);
}

void CAcpBuf::SetU8(size_t offset, uint8_t v)
{
    if (uint8_t* p = At(offset, 1))
        *p = v;
}

void CAcpBuf::SetU16(size_t offset, uint16_t v)
{
    if (uint8_t* p = At(offset, 2)) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
}

void CAcpBuf::SetU32(size_t offset, uint32_t v)
{
    if (uint8_t* p = At(offset, 4)) {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void CAcpBuf::SetF64(size_t offset, double v)
{
    // Tested for all 8 bytes first, so the value is written whole or not at all.
    if (!At(offset, 8))
        return;
    const auto bits = std::bit_cast<uint64_t>(v);
    SetU32(offset, static_cast<uint32_t>(bits));
    SetU32(offset + 4, static_cast<uint32_t>(bits >> 32));
}

bool CAcpBuf::SetBytes(size_t offset, std::span<const uint8_t> bytes)
{
    uint8_t* p = At(offset, bytes.size());
    if (!p)
        return false;
    std::copy(bytes.begin(), bytes.end(), p);
    return true;
}

bool CAcpBuf::SetFixedText(size_t offset, std::string_view text, size_t width)
{
    uint8_t* p = At(offset, width);
    if (!p)
        return false;
    // Longer text is cut to width and then has no terminator, which GetFixedText accepts; shorter
    // text is padded so that no old bytes remain.
    const size_t n = std::min(text.size(), width);
    std::memcpy(p, text.data(), n);
    std::memset(p + n, 0, width - n);
    return true;
}

std::span<uint8_t> CAcpBuf::Body()
{
    // The room exceeds what cbLength covers when the fixed part is longer; the bytes beyond
    // cbLength do not count as body.
    const size_t n = cbLength > kHeaderSize ? std::min<size_t>(cbLength - kHeaderSize, m_nBodyRoom) : 0;
    return {BodyStart(), n};
}

std::span<const uint8_t> CAcpBuf::Body() const
{
    return const_cast<CAcpBuf*>(this)->Body();
}

kvn::ByteReader CAcpBuf::BodyReader(size_t offset) const
{
    const auto body = Body();
    // An offset in the header or past the body gives a reader with no bytes left.
    if (offset < kHeaderSize || offset - kHeaderSize > body.size())
        return kvn::ByteReader(body.subspan(body.size()));
    return kvn::ByteReader(body.subspan(offset - kHeaderSize));
}

void CAcpBuf::WriteImage(kvn::ByteWriter& out) const
{
    AcpHeader{msgid, cbLength, hAcp, lparam}.Write(out);
    const auto body = Body();
    out.bytes(body);
    // A body shorter than cbLength (never made by the factory) is padded so
    // that the image always has cbLength bytes.
    if (cbLength > kHeaderSize && body.size() < cbLength - kHeaderSize)
        out.zeros(cbLength - kHeaderSize - body.size());
}

std::vector<uint8_t> CAcpBuf::Image() const
{
    kvn::ByteWriter out;
    WriteImage(out);
    return out.take();
}

bool CAcpBuf::BuildWireImage(std::vector<uint8_t>& out, uint32_t peerVersion, bool compress) const
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpBuf::BuildWireImage");
    out = Image();
    const AcpMessageClass* cls = GetClassInfo();
    // The conversion works on the copy in out, so the message itself stays unchanged and can be
    // built again for a peer of another version.
    if (cls && cls->downgrade && peerVersion < CAcp::kAcpVersion && !cls->downgrade(out, peerVersion)) {
        KVN_LOG(LOG_TRACE, "Message not converted for ACP version %u. msgid: 0x%x", peerVersion, msgid);
        return false;
    }
    // A message without a body stays uncompressed even on request; InflateImage knows it by a
    // cbLength equal to the header size.
    if (!compress || out.size() <= kHeaderSize)
        return out.size() <= AcpHeader::kMaxLength;

    const size_t bodyLength = out.size() - kHeaderSize;
    uLongf packedLength = compressBound(static_cast<uLong>(bodyLength));
    std::vector<uint8_t> packed(kHeaderSize + packedLength);
    // The global qualifier is needed because the parameter compress hides the zlib function.
    // packedLength goes in as the capacity and comes back as the bytes used.
    if (::compress(packed.data() + kHeaderSize, &packedLength, out.data() + kHeaderSize,
                   static_cast<uLong>(bodyLength)) != Z_OK) {
        KVN_LOG(LOG_ERROR, "Message body compression failed. msgid: 0x%x", msgid);
        return false;
    }
    packed.resize(kHeaderSize + packedLength);
    if (packed.size() > AcpHeader::kMaxLength) {
        KVN_LOG(LOG_ERROR, "Compressed message too long. msgid: 0x%x cbLength: %zu", msgid, packed.size());
        return false;
    }
    // The header is taken from out, not from the members, because a downgrade may have changed it.
    // It travels uncompressed, with cbLength now the packed size.
    kvn::ByteReader in(out);
    SetImageLength(packed, AcpHeader::Read(in), packed.size());
    out = std::move(packed);
    return true;
}

bool CAcpBuf::InflateImage(std::span<const uint8_t> wire, std::vector<uint8_t>& image)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpBuf::InflateImage");
    kvn::ByteReader in(wire);
    AcpHeader hdr = AcpHeader::Read(in);
    if (!in.ok() || !hdr.IsValid() || wire.size() < hdr.cbLength) {
        KVN_LOG(LOG_ERROR, "Bad compressed message header. msgid: 0x%x cbLength: %u", hdr.msgid, hdr.cbLength);
        return false;
    }
    // The header gives only the packed size, so the buffer takes the largest legal message; a body
    // that unpacks to more makes uncompress fail and the message is refused.
    image.assign(AcpHeader::kMaxLength, 0);
    if (hdr.cbLength == kHeaderSize) {
        image.resize(kHeaderSize);
    } else {
        uLongf bodyLength = AcpHeader::kMaxLength - kHeaderSize;
        const int rc = ::uncompress(image.data() + kHeaderSize, &bodyLength, wire.data() + kHeaderSize,
                                    hdr.cbLength - kHeaderSize);
        if (rc != Z_OK) {
            KVN_LOG(LOG_ERROR, "Message body uncompress failed (%d). msgid: 0x%x", rc, hdr.msgid);
            return false;
        }
        image.resize(kHeaderSize + bodyLength);
    }
    SetImageLength(image, hdr, image.size());
    return true;
}
