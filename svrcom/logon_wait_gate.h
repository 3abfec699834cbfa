#pragma once
// CLogonWaitGate: the connections that wait for their logon. Each costs the
// server a connection handler with its threads and buffers, so at most a
// number of them wait at once, in all and per source (svrcom/client_source.h:
// the client address, the pipe's connecting account); a connection beyond
// its source's bound is refused before a handler is made. When every place
// is taken, a connection from a source that holds fewer places than the
// source holding the most still gets one: that source's oldest waiting
// connection whose logon is not being answered is closed to make room. So an
// operator from a source that holds no place always gets one, however many
// sources fill the gate. A connection closed to make room keeps its threads
// until it has ended: it is counted as ending until then, and while as many
// are ending as may wait, a source that holds a place gets no further one
// (it waits for the ends); a source holding none still does. A connection
// leaves the gate when it logs on or ends; connections that logged on never
// count and are never closed here.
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
    };

    // Closes a waiting connection to make room; false when it no longer
    // waits (it logged on meanwhile). Called without the gate's lock.
    using Close = std::function<bool()>;

    // A connection's place in the gate; leaving it (destruction) frees it.
    class Place {
    public:
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        const std::string& Source() const { return m_source; }
        // How the gate closes the connection to make room; until it is set
        // the connection is not chosen.
        void SetClose(Close close);
        // The connection's logon is being answered: it is not closed to make
        // room meanwhile.
        void SetLogonInProgress(bool inProgress);

    private:
        friend class CLogonWaitGate;
        struct State;
        struct Entry;
        Place(std::shared_ptr<State> state, std::string source, Entry* entry);
        std::shared_ptr<State> m_state;
        std::string m_source;
        Entry* m_entry; // in the state's list of the source, under its lock
    };

    explicit CLogonWaitGate(Limits limits);
    ~CLogonWaitGate();

    // The bounds Enter names when it refuses.
    static constexpr const char* kFullInAll = "in all";
    static constexpr const char* kFullFromAddress = "from the address";

    // A place for a connection from source, or none when that source has
    // reached its bound, or when every place is taken and no source holds
    // more than this one (*full then tells which bound). When a place was
    // made by closing another source's connection, *madeRoomFrom names that
    // source.
    std::unique_ptr<Place> Enter(const std::string& source, const char** full = nullptr,
                                 std::string* madeRoomFrom = nullptr);

    int Waiting() const;
    int WaitingFrom(const std::string& source) const;
    // Closed to make room and not yet ended.
    int Ending() const;
    const Limits& GetLimits() const { return m_limits; }

private:
    Limits m_limits;
    std::shared_ptr<Place::State> m_state;
};
