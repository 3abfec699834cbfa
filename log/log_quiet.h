#pragma once
// A stretch of a thread's work whose lines are left out: the lines a refusal
// left out by its budget would cause further down (a client message's own
// line, say), while the work itself is done. Lines whose budget their caller
// decided (CTrace::LogDecided) are still written. Scopes nest.

namespace kvn {

class LogQuietScope {
public:
    // quiet false: changes nothing.
    explicit LogQuietScope(bool quiet);
    ~LogQuietScope();
    LogQuietScope(const LogQuietScope&) = delete;
    LogQuietScope& operator=(const LogQuietScope&) = delete;

private:
    bool m_previous;
};

} // namespace kvn
