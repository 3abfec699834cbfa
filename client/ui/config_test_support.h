#pragma once
// What the configuration exchange's tests share: a driver that acts on each
// modal window (the server sheet, a question) as it opens.
#include "client/ui/kvn_property_sheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

// Acts on each modal window that opens (sheet or box) with the next step;
// a window beyond the steps is counted and closed.
class ModalDriver {
public:
    using Step = std::function<void(QWidget*)>;
    explicit ModalDriver(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }
    std::vector<std::string> m_seen; // sheet captions and box texts, in order
    int m_unexpected = 0;

private:
    // Steps run from the event loop, not from the timer's own call, so the
    // boxes a step opens are answered too.
    void Poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || w->property("kvnDriven").toBool())
            return;
        w->setProperty("kvnDriven", true);
        if (auto* box = qobject_cast<QMessageBox*>(w))
            m_seen.push_back(box->text().toStdString());
        else
            m_seen.push_back(w->windowTitle().toStdString());
        Step step;
        if (m_next < m_steps.size()) {
            step = m_steps[m_next++];
        } else {
            ++m_unexpected;
            step = [](QWidget* widget) {
                if (auto* box = qobject_cast<QMessageBox*>(widget))
                    box->buttons().value(0)->click();
                else if (auto* sheet = dynamic_cast<CKvnPropertySheet*>(widget))
                    sheet->CancelByOwner();
            };
        }
        QPointer<QWidget> target(w);
        QMetaObject::invokeMethod(
            &m_timer, [step, target] { if (target) step(target); }, Qt::QueuedConnection);
    }
    std::vector<Step> m_steps;
    size_t m_next = 0;
    QTimer m_timer;
};

inline ModalDriver::Step Answer(QMessageBox::StandardButton button)
{
    return [button](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w))
            box->button(button)->click();
    };
}

inline ModalDriver::Step Sheet(std::function<void(CKvnPropertySheet&)> act)
{
    return [act](QWidget* w) {
        if (auto* sheet = dynamic_cast<CKvnPropertySheet*>(w))
            act(*sheet);
    };
}

