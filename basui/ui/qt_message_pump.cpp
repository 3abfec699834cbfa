#include "basui/ui/qt_message_pump.h"

#include <QMetaObject>

#include <algorithm>
#include <chrono>

CQtMessagePump::CQtMessagePump(kvn::MessageThread& thread, QObject* parent)
    : QObject(parent)
    , m_thread(thread)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &CQtMessagePump::Pump);
}

CQtMessagePump::~CQtMessagePump() = default;

void CQtMessagePump::wake()
{
    // The timer's start slot, queued to the GUI thread and started there with
    // no delay: Qt makes and hands over the queued call itself, so nothing
    // this thread builds is read on the GUI thread.
    QMetaObject::invokeMethod(&m_timer, "start", Qt::QueuedConnection, Q_ARG(int, 0));
}

void CQtMessagePump::Pump()
{
    const std::optional<kvn::TimePoint> due = m_thread.pumpPending();
    if (!due)
        return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - m_thread.queue().clock().now());
    const int ms = left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 0x7FFFFFFF));
    if (!m_timer.isActive() || m_timer.remainingTime() > ms)
        m_timer.start(ms);
}
