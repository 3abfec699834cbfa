#pragma once
// CQtMessagePump: serves a GUI thread's message queue from the Qt event
// loop. A wake-up from any thread posts one event to this object; when the
// event loop (the main loop or the nested loop of a modal dialog) delivers
// it, the queue's ready messages are handed out on the GUI thread, and a
// one-shot timer is armed for the next thread timer that falls due.
#include "platform/message_thread.h"

#include <QObject>
#include <QTimer>

class CQtMessagePump final : public QObject, public kvn::ExternalPump {
public:
    explicit CQtMessagePump(kvn::MessageThread& thread, QObject* parent = nullptr);
    ~CQtMessagePump() override;

    // Any thread.
    void wake() override;

protected:
    void customEvent(QEvent* event) override;

private:
    void Pump();

    kvn::MessageThread& m_thread;
    QTimer m_timer;
};
