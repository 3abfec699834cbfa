#pragma once
// The connection a thread writes lines for, as the log call sees it: lines
// written on behalf of a connection whose user has not logged on go through
// the strangers' budget (StrangerLineLimiter) by the connection's source,
// whatever their call site; once its user has logged on they are written as
// any other line. No context: the line is the thread's own.
//
// A connection's own threads set its context for their whole run; a thread
// that serves many connections (a manager's message loop, a shared reader)
// sets the context of the one it is handling, scoped, while it handles it.
// The context is shared by the connection's threads: the logon is seen by
// all of them at once.
#include <atomic>
#include <memory>
#include <string>

namespace kvn {

class LogConnection {
public:
    explicit LogConnection(std::string source) : m_source(std::move(source)) {}
    LogConnection(const LogConnection&) = delete;
    LogConnection& operator=(const LogConnection&) = delete;

    // The source its lines count under (svrcom/client_source.h's text for logs).
    const std::string& Source() const { return m_source; }
    // Written by whichever thread takes the logon's answer; read by every
    // thread that logs for the connection.
    void SetLoggedOn() { m_loggedOn.store(true, std::memory_order_release); }
    bool LoggedOn() const { return m_loggedOn.load(std::memory_order_acquire); }

private:
    const std::string m_source;
    std::atomic<bool> m_loggedOn{false};
};

// Makes connection (null: none) the calling thread's context until the scope
// ends, then restores the one before. Scopes nest.
class LogConnectionScope {
public:
    explicit LogConnectionScope(std::shared_ptr<const LogConnection> connection);
    ~LogConnectionScope();
    LogConnectionScope(const LogConnectionScope&) = delete;
    LogConnectionScope& operator=(const LogConnectionScope&) = delete;

private:
    std::shared_ptr<const LogConnection> m_previous;
};

// Makes connection the calling thread's context for the rest of its life
// (a thread that serves one connection only; basui's CKvnThread does this).
void SetThreadLogConnection(std::shared_ptr<const LogConnection> connection);

// The calling thread's context, or null.
const LogConnection* CurrentLogConnection();

// Whether the calling thread may write a line now: always without a context
// or once its connection logged on; otherwise the strangers' budget decides
// (and counts the line).
bool AllowContextLine();

} // namespace kvn
