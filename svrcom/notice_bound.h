#pragma once
// Notices: what a connection is sent that its own requests did not cause
// (other users' message boxes, scripts' messages and prompts, log notices
// to all or to the responders). However slowly a connection reads, others
// cannot fill its to-client queue with them and have it closed:
//
// - CNoticeBound: the notices waiting to be sent to one connection, bounded
//   in count and bytes, of which one sender may hold a share only (a
//   quarter): one sender cannot take the room of all the others;
// - CNoticeSenders: each sender's notices still waiting anywhere, bounded in
//   count (a sender is a string key: a user by its handle, a script by its
//   thread);
// - CNoticeTicket: one notice's room in both, reserved before the notice is
//   queued; it travels with the notice and gives the room back when it is
//   destroyed (the notice sent or dropped, or not queued after all).
//
// A connection has three rooms (NoticeRoom): what users and scripts send it
// (other users' message boxes, scripts' messages), the server's own notices
// (log notices to all or to the responders) and scripts' prompts; a flood in
// one never keeps the others out.
//
// Status and screen updates and a requester's own answers are no notices:
// the connection's send bound (CSendQueueBound) alone bounds them.
//
// Every member may be called from any thread; the tickets hold what they
// give back to by shared_ptr, so a ticket may outlive its connection and
// its sender.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct NoticeLimits {
    size_t count = 32;              // notices waiting for one connection
    size_t bytes = size_t{1} << 20; // their bytes (as the send queue counts them)
    size_t perSender = 64;          // one sender's notices waiting anywhere
    // One sender holds at most this part of the count and of the bytes of
    // one connection's room (at least one notice); 1: the whole room.
    size_t senderShare = 4;
};

// The rooms of one connection's notices.
enum class NoticeRoom {
    Others,  // users' message boxes and scripts' messages (NoticeLimits{})
    Server,  // the server's own log notices (kServerNoticeLimits)
    Prompts, // scripts' prompts, each script owner a share (kPromptNoticeLimits)
};
inline constexpr NoticeLimits kServerNoticeLimits{8, size_t{256} << 10, 64, 1};
inline constexpr NoticeLimits kPromptNoticeLimits{8, size_t{256} << 10, 64, 4};

class CNoticeSenders {
public:
    explicit CNoticeSenders(size_t bound = NoticeLimits{}.perSender) : m_nBound(bound) {}

    void SetBound(size_t bound);
    // One more notice of the sender's waits; false (nothing counted) when
    // its bound are waiting already.
    bool Take(const std::string& key);
    void Give(const std::string& key);
    size_t Queued(const std::string& key) const;
    // Senders with notices waiting.
    size_t SenderCount() const;

private:
    mutable std::mutex m_mutex;
    size_t m_nBound;
    std::unordered_map<std::string, size_t> m_queued; // only senders with notices waiting
};

// Who a notice comes from and the room it waits in: no senders, no sender
// bound; an empty key, no share (the server's own log notices).
struct NoticeSender {
    std::shared_ptr<CNoticeSenders> senders;
    std::string key;
    NoticeRoom room = NoticeRoom::Others;
};

class CNoticeBound;

class CNoticeTicket {
public:
    ~CNoticeTicket();
    CNoticeTicket(const CNoticeTicket&) = delete;
    CNoticeTicket& operator=(const CNoticeTicket&) = delete;

private:
    friend class CNoticeBound;
    CNoticeTicket(std::shared_ptr<CNoticeBound> target, size_t bytes, NoticeSender sender, bool shared);

    std::shared_ptr<CNoticeBound> m_pTarget;
    size_t m_nBytes;
    NoticeSender m_sender;
    bool m_bShared; // counted in the sender's share of the target
};

class CNoticeBound : public std::enable_shared_from_this<CNoticeBound> {
public:
    enum class Refusal {
        None,
        TargetFull,  // the connection has its bound of notices waiting
        SenderFull,  // the sender has its bound of notices waiting
        SenderShare, // the sender holds its share of this connection's room
    };

    explicit CNoticeBound(const NoticeLimits& limits = {})
        : m_nMaxCount(limits.count)
        , m_nMaxBytes(limits.bytes)
        , m_nShare(limits.senderShare)
    {
    }

    void SetLimits(const NoticeLimits& limits);
    // Room for one notice of that many bytes; null, and why, when there is
    // none (nothing is counted then).
    std::unique_ptr<CNoticeTicket> Reserve(size_t bytes, const NoticeSender& sender, Refusal& why);

    size_t Count() const;
    size_t Bytes() const;
    // The notices of the sender waiting here.
    size_t SenderCount(const std::string& key) const;

private:
    friend class CNoticeTicket;
    struct Share {
        size_t count = 0;
        size_t bytes = 0;
    };
    void Give(size_t bytes, const std::string& key, bool shared);

    mutable std::mutex m_mutex;
    size_t m_nMaxCount;
    size_t m_nMaxBytes;
    size_t m_nShare;
    size_t m_nCount = 0;
    size_t m_nBytes = 0;
    std::unordered_map<std::string, Share> m_shares; // only senders with notices waiting here
};
