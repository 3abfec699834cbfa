#pragma once
// CLogonWaitGate: the connections that wait for their logon. Two bounds:
//
// - The waiting places, in all and per source (svrcom/client_source.h: the
//   client address, the pipe's connecting account). A connection beyond its
//   source's bound is refused before a handler is made. When every place is
//   taken, a connection from a source that holds fewer places than the
//   source holding the most still gets one: among the sources holding the
//   most, the connection that has waited longest and whose logon is not
//   being answered is closed to make room (never chosen by address order).
//   So an operator from a source that holds no place always gets one,
//   however many sources fill the gate, while the gate has room to make.
//   A connection gives its place back once it starts to end (its client
//   went, it was closed), logs on, or is gone.
// - The connections alive before logon, waiting and ending alike: each
//   counts from its admission until its handler is gone. Beyond this bound
//   every connection is refused at once, whatever its source: its cost is
//   what keeps the server's threads and descriptors bounded while teardown
//   falls behind arrivals.
//
// Connections closed to make room count as ending too: while as many are
// ending as may wait, a source that holds a place gets no further one by
// closing more (it waits for the ends); a source holding none still does.
// Connections that logged on never count and are never closed here.
//
// Known sources (svrcom/known_sources.h) enter apart (EnterKnown): they take
// none of the strangers' places, are never closed to make room, and have a
// bound of their own on those alive (Limits::known) beside the per-source
// bound. A stranger's connection that ends before its logon was answered is
// told to the gate's end function once (the penalties for churning).
//
// Thread-safe: the communications manager's thread enters; any thread (the
// user's at logon, the handler's end) leaves or marks a logon in progress.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CLogonWaitGate {
public:
    struct Limits {
        int total = 256;
        int perSource = 32;
        // Connections closed to make room that may be ending at once before
        // sources holding places are refused; 0: as many as total.
        int ending = 0;
        // Connections alive before logon (waiting or ending) before every
        // newcomer is refused; 0: twice total.
        int alive = 0;
        int AliveBound() const { return alive > 0 ? alive : 2 * total; }
        // Connections from known sources alive before logon.
        int known = 256;
    };

    // Why Enter refused a connection.
    enum class Full {
        None,        // admitted
        InAll,       // every waiting place is taken and no room can be made
        FromAddress, // its source holds as many places as it may
        Alive,       // as many connections before logon are alive as may be
        Known,       // as many connections from known sources are alive as may be
    };

    // Closes a waiting connection to make room; false when it no longer
    // waits (it logged on meanwhile). Called without the gate's lock.
    using Close = std::function<bool()>;
    // A stranger's connection from source ended before its logon was
    // answered. Called without the gate's lock, on the thread that ended it.
    using StrangerEnd = std::function<void(const std::string& source)>;

    // A connection's place in the gate; leaving it (destruction) frees it.
    class Place {
    public:
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        const std::string& Source() const { return m_source; }
        bool Known() const;
        // How the gate closes the connection to make room; until it is set
        // the connection is not chosen.
        void SetClose(Close close);
        // The connection's logon is being answered: it is not closed to make
        // room meanwhile.
        void SetLogonInProgress(bool inProgress);
        // The connection has begun to end: its waiting place is given back,
        // it stays counted among those alive until the place goes.
        void Ending();
        // The connection's logon was answered (whatever the answer): its
        // end no longer counts as a stranger's.
        void LogonAnswered();

    private:
        friend class CLogonWaitGate;
        struct State;
        struct Entry;
        Place(std::shared_ptr<State> state, std::string source, Entry* entry);
        // Under no lock: tells the gate's end function of a stranger's end,
        // once.
        void TellEnd();
        std::shared_ptr<State> m_state;
        std::string m_source;
        Entry* m_entry; // in the state's list of the source, under its lock
    };

    explicit CLogonWaitGate(Limits limits, StrangerEnd strangerEnd = {});
    ~CLogonWaitGate();

    // A place for a connection from source, or none when as many
    // connections before logon are alive as may be, when that source has
    // reached its bound, or when every place is taken and no source holds
    // more than this one (*full then tells which bound). When a place was
    // made by closing another source's connection, *madeRoomFrom names that
    // source.
    std::unique_ptr<Place> Enter(const std::string& source, Full* full = nullptr,
                                 std::string* madeRoomFrom = nullptr);
    // A place for a connection from a known source, or none when as many
    // from known sources are alive as may be (Full::Known) or the source has
    // reached its bound (Full::FromAddress).
    std::unique_ptr<Place> EnterKnown(const std::string& source, Full* full = nullptr);

    int Waiting() const;
    int WaitingFrom(const std::string& source) const;
    // Closed to make room and not yet ended.
    int Ending() const;
    // Places not yet gone: strangers' connections before logon, waiting or
    // ending.
    int Alive() const;
    // The same for known sources.
    int KnownAlive() const;
    const Limits& GetLimits() const { return m_limits; }

private:
    Limits m_limits;
    std::shared_ptr<Place::State> m_state;
};
