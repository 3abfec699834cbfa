#pragma once
// What the configuration exchange's tests share: a driver that acts on each
// modal window (the server sheet, a question) as it opens.
#include "client/editor/kvn_property_sheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

// Acts on each modal window that opens (the sheet or a question) with the
// next step; the client's own message boxes are left alone. A window the
// next step is not meant for, or one beyond the steps, is counted and
// closed, so a test never hangs in a modal loop.
class ExchangeDriver {
public:
    struct Step {
        bool forSheet;
        std::function<void(QWidget*)> act;
    };
    explicit ExchangeDriver(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }
    std::vector<std::string> m_seen; // sheet captions and box texts, in order
    std::vector<std::string> m_sheetServers; // the server each sheet's title names
    int m_unexpected = 0;

private:
    // Steps run from the event loop, not from the timer's own call, so the
    // boxes a step opens are answered too.
    void Poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || w->property("kvnDriven").toBool())
            return;
        auto* box = qobject_cast<QMessageBox*>(w);
        auto* sheet = dynamic_cast<CKvnPropertySheet*>(w);
        if (!box && !sheet)
            return;
        w->setProperty("kvnDriven", true);
        // A sheet is seen by its caption; the server it edits, which its
        // title names after " - ", is kept apart.
        std::string seen = box ? box->text().toStdString() : w->windowTitle().toStdString();
        if (const size_t dash = seen.find(" - "); sheet && dash != std::string::npos) {
            m_sheetServers.push_back(seen.substr(dash + 3));
            seen.resize(dash);
        }
        m_seen.push_back(seen);
        std::function<void(QWidget*)> act;
        if (m_next < m_steps.size() && m_steps[m_next].forSheet == (sheet != nullptr)) {
            act = m_steps[m_next++].act;
        } else {
            ++m_unexpected;
            act = [](QWidget* widget) {
                if (auto* b = qobject_cast<QMessageBox*>(widget))
                    b->buttons().value(0)->click();
                else if (auto* s = dynamic_cast<CKvnPropertySheet*>(widget))
                    s->CancelByOwner();
            };
        }
        QPointer<QWidget> target(w);
        QMetaObject::invokeMethod(
            &m_timer, [act, target] { if (target) act(target); }, Qt::QueuedConnection);
    }
    std::vector<Step> m_steps;
    size_t m_next = 0;
    QTimer m_timer;
};

inline ExchangeDriver::Step Answer(QMessageBox::StandardButton button)
{
    return {false, [button](QWidget* w) {
                if (auto* box = qobject_cast<QMessageBox*>(w))
                    box->button(button)->click();
            }};
}

inline ExchangeDriver::Step Sheet(std::function<void(CKvnPropertySheet&)> act)
{
    return {true, [act](QWidget* w) {
                if (auto* sheet = dynamic_cast<CKvnPropertySheet*>(w))
                    act(*sheet);
            }};
}
