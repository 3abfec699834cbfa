#pragma once
// CAcpBuf: one ACP message, a 24-byte header followed by a body. The header
// fields are members; the body bytes lie in the message's storage right
// behind the object, and message classes read and write them by wire offset.
// A message lives in a pool element of a queue set (reference counted) or on
// the heap; Release is the only way to end it.
//
// Message classes derive from CAcpBuf, add no data members (they are typed
// views of the body) and are registered in the factory table
// (acp_messages.cpp) with their fixed part and their version hooks.
#include "acp/acp_queue.h"
#include "platform/bytes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CAcpBuf;

// The header as it travels. Word 0 and the pool-element word at offset 20
// are private to the sender: written as 0, never read by a receiver.
struct AcpHeader {
    static constexpr size_t kSize = 24;
    static constexpr uint32_t kMaxLength = 100000;
    static constexpr uint32_t kFirstId = 0x1400;
    static constexpr uint32_t kLastId = 0x29FF;

    uint32_t msgid = 0;
    uint32_t cbLength = 0;
    uint32_t hAcp = 0;
    uint32_t lparam = 0;

    void Write(kvn::ByteWriter& out) const;
    static AcpHeader Read(kvn::ByteReader& in);
    // 24 <= cbLength <= 100000 and 0x1400 <= msgid <= 0x29FF.
    bool IsValid() const;
};

// One row of the factory table: how a message id is built and converted.
struct AcpMessageClass {
    uint32_t msgid;
    const char* className;
    // Header plus fixed body fields; a received message shorter than this
    // (after its upgrade) is refused.
    uint32_t fixedPart;
    CAcpBuf* (*construct)(void* storage, uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam,
                          CAcpQueueSet* set, int32_t refCount);
    // Widens a whole image received from a peer of an older ACP version to
    // this build's layout (patching cbLength at offset 8); false refuses it.
    bool (*upgrade)(std::vector<uint8_t>& image, uint32_t peerVersion);
    // Narrows a whole image of this build's layout for a peer of an older
    // ACP version; false means the message is not sent to that peer.
    bool (*downgrade)(std::vector<uint8_t>& image, uint32_t peerVersion);
};

// The factory table row of an id, or null (a plain CAcpBuf).
const AcpMessageClass* FindAcpMessageClass(uint32_t msgid);

class CAcpBuf {
public:
    static constexpr uint32_t kHeaderSize = 24;

    // Fills the header. With a queue set the storage is a pool element
    // (pElemHdr refers to it) and the element's count becomes refCount;
    // without one the message is a heap message with an atomic count of its
    // own.
    CAcpBuf(uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam, CAcpQueueSet* set,
            int32_t refCount);

    CAcpBuf(const CAcpBuf&) = delete;
    CAcpBuf& operator=(const CAcpBuf&) = delete;

    // Storage for a message of storageLength bytes: a pool element of the
    // smallest fitting pool of set (no fall-back), else the heap. Null when
    // nothing is available.
    static void* AllocateStorage(uint32_t storageLength, CAcpQueueSet* set);

    // The factory: the class of msgid, its fixed part cleared, then built.
    // Null when no storage is available (callers log "ACP Queue element
    // allocation failed.").
    static CAcpBuf* CreateByMessageId(uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam,
                                      CAcpQueueSet* set, int32_t refCount);
    // Rebuilds a received image (already inflated when the link compresses).
    // An image from a peer of an older ACP version is upgraded first. Null
    // for a bad header, an image shorter than its cbLength, a message shorter
    // than its class's fixed part, or no storage.
    static CAcpBuf* CreateFromImage(CAcpQueueSet* set, std::span<const uint8_t> image, int32_t refCount,
                                    uint32_t peerVersion);

    // Drops n references; returns the count left. At exactly 0 the message
    // is destroyed and its storage given back.
    int32_t Release(int32_t n = 1);

    void SetSessionHandle(uint16_t hSession);
    uint16_t GetSessionHandle() const { return static_cast<uint16_t>(hAcp & 0xFFFF); }
    uint16_t GetRequestHandle() const { return static_cast<uint16_t>(hAcp >> 16); }
    static uint32_t GetMessageClass(uint32_t msgid);
    uint32_t GetMessageClass() const { return GetMessageClass(msgid); }
    const AcpMessageClass* GetClassInfo() const { return FindAcpMessageClass(msgid); }
    bool IsPooled() const { return pElemHdr != nullptr; }

    // Body access by wire offset (24 is the first body byte). Reads outside
    // the message's storage give 0 or empty; writes there are dropped.
    uint8_t GetU8(size_t offset) const;
    uint16_t GetU16(size_t offset) const;
    uint32_t GetU32(size_t offset) const;
    double GetF64(size_t offset) const;
    std::span<const uint8_t> GetBytes(size_t offset, size_t n) const;
    std::string GetFixedText(size_t offset, size_t width) const;
    void SetU8(size_t offset, uint8_t v);
    void SetU16(size_t offset, uint16_t v);
    void SetU32(size_t offset, uint32_t v);
    void SetF64(size_t offset, double v);
    bool SetBytes(size_t offset, std::span<const uint8_t> bytes);
    // A text cut to width and zero-padded to it.
    bool SetFixedText(size_t offset, std::string_view text, size_t width);

    // The body of cbLength - 24 bytes.
    std::span<uint8_t> Body();
    std::span<const uint8_t> Body() const;
    // A reader over wire offsets [offset, cbLength).
    kvn::ByteReader BodyReader(size_t offset = kHeaderSize) const;
    // Bytes of body storage (at least the class's fixed part).
    size_t BodyRoom() const { return m_nBodyRoom; }

    // The image of cbLength bytes as it travels uncompressed.
    void WriteImage(kvn::ByteWriter& out) const;
    std::vector<uint8_t> Image() const;
    // The bytes to send to a peer of peerVersion: downgraded for an older
    // peer, the body compressed when the link compresses and the message
    // has a body. False when the class refuses the peer or the result does
    // not fit the 100000-byte limit.
    bool BuildWireImage(std::vector<uint8_t>& out, uint32_t peerVersion, bool compress) const;
    // Inflates a received compressed-link image; false (a broken link) on a
    // bad header, a corrupt body or a result above the length limit.
    static bool InflateImage(std::span<const uint8_t> wire, std::vector<uint8_t>& image);

    // Header fields in wire order; word 0 has no field.
    uint32_t msgid;
    uint32_t cbLength;
    uint32_t hAcp;
    uint32_t lparam;
    CAcpQueueElemHdr* pElemHdr;

protected:
    virtual ~CAcpBuf() = default;
    // Storage goes back through Release only; delete is not for messages.
    static void operator delete(void*) {}

private:
    uint8_t* BodyStart() { return reinterpret_cast<uint8_t*>(this) + kAcpElemObjectRoom; }
    const uint8_t* BodyStart() const { return reinterpret_cast<const uint8_t*>(this) + kAcpElemObjectRoom; }
    uint8_t* At(size_t offset, size_t n);
    const uint8_t* At(size_t offset, size_t n) const;

    std::atomic<int32_t> m_nHeapRefs{0};
    uint32_t m_nBodyRoom = 0;
};

// Constructs message class T in storage; the factory table's construct.
template <class T>
CAcpBuf* ConstructAcpMessage(void* storage, uint32_t msgid, uint32_t cbLength, uint32_t hAcp, uint32_t lparam,
                             CAcpQueueSet* set, int32_t refCount)
{
    static_assert(sizeof(T) == sizeof(CAcpBuf), "message classes are views and add no data members");
    return ::new (storage) T(msgid, cbLength, hAcp, lparam, set, refCount);
}

// A factory table row for class T: its fixed part T::kFixedPart and, when T
// declares them, its static hooks
//   static bool UpgradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);
//   static bool DowngradeImage(std::vector<uint8_t>& image, uint32_t peerVersion);
template <class T>
constexpr AcpMessageClass AcpClassRow(uint32_t msgid, const char* className)
{
    AcpMessageClass row{msgid, className, T::kFixedPart, &ConstructAcpMessage<T>, nullptr, nullptr};
    if constexpr (requires(std::vector<uint8_t>& v) { T::UpgradeImage(v, 0u); })
        row.upgrade = &T::UpgradeImage;
    if constexpr (requires(std::vector<uint8_t>& v) { T::DowngradeImage(v, 0u); })
        row.downgrade = &T::DowngradeImage;
    return row;
}
