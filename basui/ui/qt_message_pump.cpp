#include "basui/ui/qt_message_pump.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <chrono>

namespace {
const QEvent::Type kPumpEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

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
    // postEvent takes ownership and is safe from any thread.
    QCoreApplication::postEvent(this, new QEvent(kPumpEvent));
}

void CQtMessagePump::customEvent(QEvent* event)
{
    if (event->type() == kPumpEvent)
        Pump();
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
