/*
 * Keeps each thread's current connection in a thread_local pointer, which scopes swap and restore
 * and AllowContextLine consults.
 */
#include "log/log_context.h"

#include "log/log_line_limiter.h"

#include <utility>

namespace kvn {

namespace {

thread_local std::shared_ptr<const LogConnection> t_connection;

} // namespace

// The earlier context moves into m_previous, so nested scopes must end in reverse order.
LogConnectionScope::LogConnectionScope(std::shared_ptr<const LogConnection> connection)
    : m_previous(std::exchange(t_connection, std::move(connection)))
{
}

LogConnectionScope::~LogConnectionScope()
{
    t_connection = std::move(m_previous);
}

void SetThreadLogConnection(std::shared_ptr<const LogConnection> connection)
{
    t_connection = std::move(connection);
}

const LogConnection* CurrentLogConnection()
{
    // The pointer is borrowed and may dangle once the thread's context changes.
    return t_connection.get();
}

bool AllowContextLine()
{
    const LogConnection* connection = t_connection.get();
    if (!connection || connection->LoggedOn())
        return true;
    return StrangerLineLimiter().Allow(connection->Source());
}

} // namespace kvn
