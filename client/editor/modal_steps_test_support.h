#pragma once
// A row of modal windows of any kind (dialogs, message boxes) answered in
// order as they open, for the editor tests that drive a page through
// several windows. Its Enter step types the key (the test links Qt Test).
#include "client/ui/client_ui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Acts on the modal windows that open while it lives, one step each, in
// order (a modal window already open when it starts, as a sheet under test,
// is not one of them). A window beyond the steps is closed (a message box by
// its first button, its text kept) and counted, so a forgotten window fails
// the test instead of hanging it.
class ModalSteps {
public:
    using Step = std::function<void(ModalSteps&, QWidget*)>;

    explicit ModalSteps(std::vector<Step> steps) : m_steps(steps.begin(), steps.end())
    {
        TestApp();
        m_open = QApplication::activeModalWidget();
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }

    bool AllUsed() const { return m_steps.empty() && m_unexpected == 0; }
    std::vector<std::string> m_boxTexts;
    std::vector<QMessageBox::Icon> m_boxIcons;
    // For each box answered with Enter: whether its default button was No.
    std::vector<bool> m_boxDefaultNo;
    int m_unexpected = 0;

    // The widget as a message box; otherwise a failure, and the widget closed.
    static QMessageBox* ExpectBox(QWidget* widget)
    {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box) {
            ADD_FAILURE() << "a message box was expected, not " << widget->windowTitle().toStdString();
            Close(widget);
        }
        return box;
    }

    // A message box answered with the button; its text and icon are kept.
    static Step Box(QMessageBox::StandardButton answer)
    {
        return [answer](ModalSteps& steps, QWidget* widget) {
            QMessageBox* box = ExpectBox(widget);
            if (!box)
                return;
            steps.KeepBox(*box);
            QAbstractButton* button = box->button(answer);
            Click(button ? button : box->buttons().value(0));
        };
    }

    // A message box answered with Enter, as the operator's reflex: its
    // default button decides. Its text, and whether that button is No, are
    // kept.
    static Step Enter()
    {
        return [](ModalSteps& steps, QWidget* widget) {
            QMessageBox* box = ExpectBox(widget);
            if (!box)
                return;
            steps.KeepBox(*box);
            const QAbstractButton* no = box->button(QMessageBox::No);
            steps.m_boxDefaultNo.push_back(box->defaultButton() && box->defaultButton() == no);
            QTimer::singleShot(0, box, [box] { QTest::keyClick(box, Qt::Key_Return); });
        };
    }

    // A dialog of type T: the function fills it, then the button of the id
    // (1 OK, 2 Cancel, 0 none) is clicked once the step has returned.
    template <typename T>
    static Step Dialog(std::function<void(T*)> fill, int button = 1)
    {
        return [fill = std::move(fill), button](ModalSteps&, QWidget* widget) {
            auto* dialog = dynamic_cast<T*>(widget);
            if (!dialog) {
                ADD_FAILURE() << "another dialog was expected than " << widget->windowTitle().toStdString();
                Close(widget);
                return;
            }
            if (fill)
                fill(dialog);
            if (button)
                Click(dialog->template findChild<QPushButton*>(QString::number(button)));
        };
    }

    // A dialog of type T filled, then its OK: its own accept, which runs
    // every editor dialog's checks.
    template <typename T>
    static Step Ok(std::function<void(T&)> fill = {})
    {
        return [fill = std::move(fill)](ModalSteps&, QWidget* widget) {
            auto* dialog = dynamic_cast<T*>(widget);
            if (!dialog) {
                ADD_FAILURE() << "another window than expected: " << widget->windowTitle().toStdString();
                Close(widget);
                return;
            }
            if (fill)
                fill(*dialog);
            QDialog* asDialog = dialog;
            QTimer::singleShot(0, asDialog, [asDialog] { asDialog->accept(); });
        };
    }

    static void Click(QAbstractButton* button)
    {
        QTimer::singleShot(0, button, [button] { button->click(); });
    }

private:
    static void Close(QWidget* widget)
    {
        if (auto* dialog = qobject_cast<QDialog*>(widget))
            QTimer::singleShot(0, dialog, [dialog] { dialog->reject(); });
    }

    void KeepBox(const QMessageBox& box)
    {
        m_boxTexts.push_back(box.text().toStdString());
        m_boxIcons.push_back(box.icon());
    }

    void Poll()
    {
        QWidget* widget = QApplication::activeModalWidget();
        if (!widget || !widget->isVisible() || widget == m_last.data() || widget == m_open.data())
            return;
        m_last = widget;
        if (!m_steps.empty()) {
            Step step = std::move(m_steps.front());
            m_steps.pop_front();
            step(*this, widget);
            return;
        }
        ++m_unexpected;
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            m_boxTexts.push_back(box->text().toStdString());
            Click(box->buttons().value(0));
        } else {
            Close(widget);
        }
    }

    std::deque<Step> m_steps;
    QPointer<QWidget> m_open;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};
