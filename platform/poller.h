#pragma once
// Poller: one thread serves many descriptors. Each descriptor is added with
// what it waits for (readable, writable) and a token of the caller's; a wait
// hands every ready descriptor's token to a handler, then every due timer's.
// Timers run on an injected clock, so a time-out or a delay of a connection
// is a timer of its poller and tests move the clock by hand. Wake() from any
// other thread ends a wait (new work for the poller's thread).
//
// Level-triggered: a descriptor is reported at every wait for as long as it
// is ready. A handler may read part of what waits (one bounded buffer a turn,
// a line and then a pause) and is told again at the next wait; nothing is
// lost when a handler stops early. Edge-triggered would save a system call
// per turn but make every handler drain to "would block", and a handler that
// does not hangs its connection without a sign.
//
// Every call but Wake() comes from the poller's own thread; a handler may
// add, change and remove descriptors and timers while a wait dispatches. A
// descriptor removed (or a timer cancelled) by a handler is not reported
// after its removal, even when it was ready in the same wait. The caller
// removes a descriptor before closing it.
//
// The system poller is made by MakePoller (epoll, platform/posix/poller.cpp);
// FakePoller (platform/fake/poller.h) is driven by tests without sockets.
#include "platform/clock.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace kvn {

// What a descriptor waits for (interest) and what a wait found (events).
enum : uint32_t {
    kPollReadable = 1u << 0, // data, a connection to accept, or the end can be read
    kPollWritable = 1u << 1, // a write would take at least a byte
    kPollHangUp = 1u << 2,   // events only: the peer closed its end (see below)
    kPollError = 1u << 3,    // events only: the socket has a pending error
};

// What a watch may ask for; the other bits are events only.
inline constexpr uint32_t kPollInterestBits = kPollReadable | kPollWritable;

// The peer's close of its side comes as readable with hang-up, and only to
// readable interest: a connection paused without interest (its request in
// hand) is not told of a client that sent its last bytes and closed its
// side. A connection shut down both ways (by either end, or reset) and an
// error are reported whatever the interest, for as long as the descriptor
// stays added: the handler removes or closes it.

// Names one timer of a poller; never 0.
using PollTimerId = uint64_t;

// What a wait calls, on the poller's thread.
class PollHandler {
public:
    // A descriptor's token and the events found (kPoll* bits).
    virtual void Ready(uint64_t token, uint32_t events) = 0;
    // A timer reached its deadline; it is gone from the poller.
    virtual void TimerDue(uint64_t token) = 0;
    // Wake() was called since the last wait reported it.
    virtual void Woken() {}

protected:
    ~PollHandler() = default;
};

class Poller {
public:
    virtual ~Poller() = default;

    // Watches fd for interest (kPollReadable and/or kPollWritable, or none);
    // the handler gets token. 0, EEXIST when fd is already added, EINVAL for
    // other bits, or the errno of the system (EBADF, ENOMEM, ENOSPC).
    virtual int Add(int fd, uint32_t interest, uint64_t token) = 0;
    // Changes what an added fd waits for. 0, ENOENT when not added, EINVAL.
    virtual int Modify(int fd, uint32_t interest) = 0;
    // Stops watching fd. 0, or ENOENT when it was not added.
    virtual int Remove(int fd) = 0;

    // A timer firing once at deadline on the poller's clock.
    virtual PollTimerId AddTimer(TimePoint deadline, uint64_t token) = 0;
    // False when the timer has fired, was cancelled or never was.
    virtual bool CancelTimer(PollTimerId id) = 0;

    // Waits until a descriptor is ready, a timer is due or Wake() is called,
    // at most bound (real time), then calls the handler: Woken, each ready
    // descriptor, each due timer in deadline order (equal deadlines in the
    // order added). A timer a handler adds already due fires at the next
    // wait. 0 (also when a signal cut the wait short: only due timers are
    // then reported), or the errno of a failed wait.
    virtual int Wait(PollHandler& handler, std::chrono::milliseconds bound) = 0;

    // Any thread: ends the current or next wait, which reports Woken once.
    // Whoever calls it is done before the poller is destroyed.
    virtual void Wake() = 0;

    virtual Clock& GetClock() = 0;
};

// The system's poller on clock (which must outlive it); none when its
// descriptors could not be made (*error gets the errno when asked).
std::unique_ptr<Poller> MakePoller(Clock& clock = DefaultClock(), int* error = nullptr);

} // namespace kvn
