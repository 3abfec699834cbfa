#pragma once
// How often a script whose owner lacks the configuration authority may
// recycle a log (KVN_REOPEN_LOG, KVN_MC_REOPEN_LOG): once an hour per owner
// and log. Thread-safe; the clock is injected (a manual one in tests).
#include "platform/clock.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

class CLogRecyclePace {
public:
    static constexpr std::chrono::hours kPeriod{1};

    // clock: the steady clock when null.
    explicit CLogRecyclePace(const kvn::Clock* clock = nullptr);
    CLogRecyclePace(const CLogRecyclePace&) = delete;
    CLogRecyclePace& operator=(const CLogRecyclePace&) = delete;

    // Takes the key's turn: true when it had none within the last period.
    bool TakeTurn(const std::string& key);
    // Gives back the turn the key took (its recycle did not happen).
    void GiveBack(const std::string& key);

private:
    const kvn::Clock& m_clock;
    std::mutex m_lock;
    std::map<std::string, kvn::TimePoint> m_last; // turns within the last period only
};

// The process's pace (the steady clock) unless a test put another in place.
CLogRecyclePace& LogRecyclePace();
// Puts pace in place of the process's (null: the process's own again) and
// returns the one that was in place.
CLogRecyclePace* ReplaceLogRecyclePace(CLogRecyclePace* pace);
