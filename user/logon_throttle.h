#pragma once
// CLogonThrottle: what a logon try waits for before its check and what its
// answer waits for after it, so that guessing stays slow without keeping a
// right password waiting behind other connections' wrong ones.
//
// Before the check:
// - its id's turn, when the id is paced (user/logon_id_pacing.h: many
//   failures of the id in a minute) and the try's source is not known for
//   the id; a try beyond the id's waiting tries is refused at once, its
//   password not checked;
// - a place among its source's checks (user/logon_check_places.h: at most
//   4 of one source at once).
// After the check only a failure's answer waits: its delay follows the
// failures on record for the source and for the pair (user id, source):
// the first delay after one failure, doubled with every further failure up
// to 30 s. The failure keeps its source's place for that delay, so one
// source's guesses a minute stay bounded. A failure never delays another
// source's answer, and nothing is keyed by the user id alone but the
// pacing, which known sources pass. A success forgets its source's record
// and its pair's; the records of other ids from the same source stay.
//
// No thread is assumed: the users' threads today, a poller tomorrow, join,
// advance at their wake, report the outcome and leave. The wake function of
// a try is called outside the locks, with the time its next step is due.
// The clock is injected (a manual one in tests).
#include "platform/clock.h"
#include "user/logon_check_places.h"
#include "user/logon_id_pacing.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class CLogonThrottle {
public:
    static constexpr std::chrono::seconds kLongestDelay{30};
    // Records of failures kept at most; beyond it the one failed longest ago
    // goes.
    static constexpr size_t kMaxKeys = 10000;

    struct Limits {
        std::chrono::seconds firstDelay{1};  // LOGON_FAILURE_DELAY; 0: no delays, no pacing
        int failuresBeforePacing = 20;       // FAILED_LOGONS_BEFORE_ID_PACING; 0: no pacing
    };
    // One logon try: where it came from ("ip 10.1.2.3", "uid 1000"), the
    // user id it names (upper case; may be empty), and whether the source
    // is known for that id (it then passes the id's pacing).
    struct Keys {
        std::string source;
        std::string userId;
        bool knownForId = false;
    };
    using Ticket = kvn::LogonTicket;
    using Wake = kvn::LogonWake;

    // What a try does next.
    enum class Next {
        Check,  // check it now: its place is taken
        Wait,   // wait until due (none: until woken)
        Refuse, // its id's line is full: answer "not authorized" without a check
    };
    struct Step {
        Ticket ticket = 0;
        Next next = Next::Check;
        std::optional<kvn::TimePoint> due;
    };
    // A check's outcome for its answer.
    struct Outcome {
        std::chrono::milliseconds delay{0}; // the answer waits this long
        bool pacingBegan = false;           // this failure made its id paced
    };

    // clock: the steady clock when null.
    explicit CLogonThrottle(const kvn::Clock* clock = nullptr);
    CLogonThrottle(const CLogonThrottle&) = delete;
    CLogonThrottle& operator=(const CLogonThrottle&) = delete;
    void SetLimits(Limits limits);
    Limits GetLimits() const;

    // A try arrives.
    Step Join(const Keys& keys, Wake wake);
    // A waiting try's wake came (or its timer ran): its next step now.
    Step Advance(Ticket ticket);
    // The try's check has ended: success or failure; countsForId: the id is
    // one the configuration holds (its failures pace it).
    Outcome Answered(Ticket ticket, bool success, bool countsForId);
    // A try refused without a check (Next::Refuse) counts as a failure of
    // its id; true when that made the id paced.
    bool RefusedUnchecked(const std::string& userId);
    // The try left before its answer: out of every line, its place given
    // back (a failure's place stays held for its delay).
    void Leave(Ticket ticket);

    // The delay after the given number of failed logons in a row.
    std::chrono::milliseconds DelayAfter(int failures) const;
    size_t KeyCount() const;
    // A source's checks under way and failures' delays, and its tries
    // waiting for a place; an id's tries waiting for their turn.
    size_t Taken(const std::string& source) { return m_places.Taken(source); }
    size_t WaitingForPlace(const std::string& source) const { return m_places.Waiting(source); }
    size_t WaitingForId(const std::string& userId) const { return m_pacing.Waiting(userId); }
    bool IdPaced(const std::string& userId) { return m_pacing.Paced(userId); }

private:
    struct Record {
        int failures = 0;
        kvn::TimePoint lastFailure{};
    };
    enum class Stage { Pacing, Place, Checking };
    struct Try {
        Keys keys;
        Stage stage;
        Wake wake;
    };

    std::chrono::milliseconds Delay(int failures) const;
    static std::string PairKey(const Keys& keys);
    Record& RecordFor(const std::string& key);
    // From the pacing to the place: the step of a try whose id's turn came.
    Step ToPlace(Ticket ticket, const std::string& source, const Wake& wake);
    void SetStage(Ticket ticket, Stage stage);

    const kvn::Clock& m_clock;
    CLogonCheckPlaces m_places;
    CLogonIdPacing m_pacing;
    mutable std::mutex m_lock;               // everything below
    Limits m_limits;
    std::map<std::string, Record> m_records;
    std::map<Ticket, Try> m_tries;
    Ticket m_nextTicket = 1;
};
