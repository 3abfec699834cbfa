#pragma once
// What the configuration editor's tests share: an answerer for the message
// boxes a page or dialog opens, and a driver for the dialogs a page runs
// with exec().
#include "client/ui/client_ui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Answers the message boxes that open while it lives, in order, and keeps
// their texts. A box beyond the given answers is answered with its first
// button and counted as unexpected.
class BoxAnswerer {
public:
    explicit BoxAnswerer(std::vector<QMessageBox::StandardButton> answers = {}) : m_answers(std::move(answers))
    {
        TestApp();
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }

    std::vector<std::string> m_texts;
    std::vector<QMessageBox::Icon> m_icons;
    int m_unexpected = 0;

private:
    void Poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        m_texts.push_back(box->text().toStdString());
        m_icons.push_back(box->icon());
        QAbstractButton* button = nullptr;
        if (m_next < m_answers.size())
            button = box->button(m_answers[m_next++]);
        else
            ++m_unexpected;
        if (!button)
            button = box->buttons().value(0);
        button->click();
    }

    std::vector<QMessageBox::StandardButton> m_answers;
    size_t m_next = 0;
    QTimer m_timer;
};

// Acts on the dialogs of one type that a command runs modally: each time
// such a dialog is the active modal window, the next step is given it (a
// step closes it, or leaves it open after a refused OK to meet the next).
template <class Dialog>
class ModalDriver {
public:
    using Step = std::function<void(Dialog&)>;
    explicit ModalDriver(std::vector<Step> steps) : m_steps(steps.begin(), steps.end())
    {
        TestApp();
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }
    size_t Left() const { return m_steps.size(); }

private:
    void Poll()
    {
        if (m_busy)
            return;
        auto* dialog = dynamic_cast<Dialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        if (m_steps.empty()) {
            dialog->reject();
            return;
        }
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        m_busy = true;
        step(*dialog);
        m_busy = false;
    }

    std::deque<Step> m_steps;
    bool m_busy = false;
    QTimer m_timer;
};
