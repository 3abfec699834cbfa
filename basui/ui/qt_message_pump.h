#pragma once
// CQtMessagePump: serves a GUI thread's message queue from the Qt event
// loop. A wake-up from any thread queues a start of the object's one-shot
// timer, with no delay, to the GUI thread; when the event loop (the main
// loop or the nested loop of a modal dialog) runs it, the queue's ready
// messages are handed out on the GUI thread, and the timer is armed again
// for the next thread timer that falls due.
#include "platform/message_thread.h"

#include <QObject>
#include <QTimer>

class CQtMessagePump final : public QObject, public kvn::ExternalPump {
public:
    explicit CQtMessagePump(kvn::MessageThread& thread, QObject* parent = nullptr);
    ~CQtMessagePump() override;

    // Any thread.
    void wake() override;

private:
    void Pump();

    kvn::MessageThread& m_thread;
    QTimer m_timer;
};
