#pragma once
// CLogonWaitGate: the connections from the network that wait for their
// logon. Each costs the server a connection handler with its threads and
// buffers, so at most a number of them wait at once, in all and per client
// address; a connection beyond either bound is refused before a handler is
// made. A connection leaves the gate when it logs on or ends. Connections
// that logged on never count.
//
// Thread-safe: the communications manager's thread enters, any thread (the
// user's, at logon) or the handler's end leaves.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class CLogonWaitGate {
public:
    struct Limits {
        int total = 256;
        int perAddress = 32;
    };

    // A connection's place in the gate; leaving it (destruction) frees it.
    class Place {
    public:
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        uint32_t Address() const { return m_address; }

    private:
        friend class CLogonWaitGate;
        struct Counts;
        Place(std::shared_ptr<Counts> counts, uint32_t address);
        std::shared_ptr<Counts> m_counts;
        uint32_t m_address;
    };

    explicit CLogonWaitGate(Limits limits);
    ~CLogonWaitGate();

    // The bounds Enter names when it refuses.
    static constexpr const char* kFullInAll = "in all";
    static constexpr const char* kFullFromAddress = "from the address";

    // A place for a connection from address (IPv4, network order), or none
    // when the connections waiting in all or from that address have reached
    // their bound; *full then tells which bound (kFullInAll or
    // kFullFromAddress).
    std::unique_ptr<Place> Enter(uint32_t address, const char** full = nullptr);

    int Waiting() const;
    int WaitingFrom(uint32_t address) const;
    const Limits& GetLimits() const { return m_limits; }

private:
    Limits m_limits;
    std::shared_ptr<Place::Counts> m_counts;
};
