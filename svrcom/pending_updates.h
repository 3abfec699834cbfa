#pragma once
// CPendingUpdates: the screen updates (ACP_OUTPUT_DELTA) queued for one
// client connection and not yet sent, merged per host session.
//
// For each session it keeps a shadow image built only from the updates
// queued for this client (never from the session's live cells) and the image
// the client was last sent. Updates of one session queued with no other
// message between them form a run; a run has one token in the to-client
// thread's queue, and when the token comes up the thread sends one
// ACP_OUTPUT_DELTA for the span where the shadow differs from what was last
// sent, with the latest cursor, the bell when any merged update rang it and
// the latest no-cursor flag. A slow client so costs one pending image per
// session, and the updates hold no pool element while they wait.
//
// Order: the caller closes every open run (CloseRuns) before it queues any
// other message, so a merged update never passes a message queued after one
// of its updates; and it moves a run's token behind each update it merges, so
// the merged update goes out where the last of them stood.
//
// Two sides. Merge, CloseRuns, TakeRun and Forget change what is queued and
// are called under the handler's lock, together with the queue operation
// each asks for. What the client was last sent belongs to the one thread
// that takes the runs and sends them: BuildTaken reads and changes only
// that, outside the lock, so the thread that queues updates never waits for
// a merged update to be built. Take is TakeRun and BuildTaken in one, for a
// caller with one thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class CAcpBuf;

class CPendingUpdates {
public:
    // The run an update went into and whether that run already has its
    // token queued (the caller moves it to the back) or needs one (the
    // caller posts it). The token carries the session handle and the run.
    struct Token {
        uint32_t hSession = 0;
        uint32_t run = 0;
        bool queued = false;
    };

    // A run of merged updates of one session.
    struct Run {
        uint32_t id = 0;
        uint32_t hAcp = 0;
        uint32_t rows = 0;
        uint32_t cols = 0;
        uint32_t cursor = 0;
        uint32_t flags = 0;
        int lo = 0;      // span of the cells its updates carried
        int hi = -1;
        bool open = true;
        // A closed run keeps its cells lo..hi as they were when it closed;
        // an open one reads the session's shadow.
        std::vector<uint32_t> frozen;
    };

    // A run taken from the queue, closed: frozen holds its cells.
    struct TakenRun {
        uint32_t hSession = 0;
        Run run;
    };

    // Merges one update. False when it is not a readable ACP_OUTPUT_DELTA
    // (the caller then queues it as it is, after closing the runs).
    bool Merge(const CAcpBuf& update, Token& token);
    // Every open run takes no more updates: a message is queued behind it.
    void CloseRuns();
    // The merged update of a run whose token came up: a heap message with
    // one reference, or null when nothing is left to send (the run is gone,
    // or nothing changed for the client).
    CAcpBuf* Take(uint32_t hSession, uint32_t run);
    // The run whose token came up, out of the queue; false when it is gone.
    bool TakeRun(uint32_t hSession, uint32_t run, TakenRun& taken);
    // The update that brings the client from what it was last sent to a
    // taken run (see Take).
    CAcpBuf* BuildTaken(const TakenRun& taken);
    // Forgets a session's runs and what its client was sent (a detach, a
    // deselection, a purge): the next update starts afresh. Called by the
    // taking thread.
    void Forget(uint32_t hSession);

    // Runs not yet taken, over every session.
    size_t PendingRuns() const;
    size_t Sessions() const { return m_streams.size(); }

private:
    struct Stream {
        uint32_t rows = 0;            // of the latest update
        uint32_t cols = 0;
        std::vector<uint32_t> shadow; // rows * cols cells
        std::vector<Run> runs;        // in queue order; only the last can be open
    };
    // What a session's client was last sent: the taking thread's own.
    struct Sent {
        std::vector<uint32_t> cells; // known says which cells
        std::vector<uint8_t> known;
        uint32_t cursor = 0;
        uint32_t flags = 0;
        bool cursorKnown = false;
    };

    static void Freeze(Stream& stream, Run& run);

    std::map<uint32_t, Stream> m_streams;
    std::map<uint32_t, Sent> m_sent;
    uint32_t m_nNextRun = 1;
};
