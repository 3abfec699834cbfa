#pragma once
// CKvnHelp: a program's help. It reads the program's help file from the
// help folder beside the program's folder (<base>/help for <base>/bin),
// opens the help window (one per program, reused while it is open) and
// shows a control's topic as a pop-up.
//
// Installed as an event filter of the application it answers help requests
// in every window: F1 on a widget shows that widget's help, Shift+F1 and the
// title bar's "?" start context-help mode, in which the next click shows the
// help of what was clicked. A window that takes F1 and Shift+F1 as keys of
// its own (a console) is left alone.
//
// What a help request shows:
// - in a message box of a catalogue message: its message's topic (0x30000 +
//   message number) as a pop-up, else the Messages page;
// - on a control (a widget whose object name is its control id) of a
//   dialog, page or bar (a template): the control's topic (0x80000000 +
//   template × 65536 + control, unless the control has a help id of its
//   own) as a pop-up;
// - elsewhere, or for a control without a topic: the template's page
//   (0x20000 + template), else the window's topic, else the contents.
#include <QObject>
#include <QPoint>
#include <QPointer>

#include "basui/help_file.h"

#include <cstdint>
#include <string>

class CKvnHelpWindow;
class QWidget;

class CKvnHelp : public QObject {
public:
    // The file fileName in directory, or in HelpDirectory() when none is
    // given. The newest help object is the program's (Instance()).
    explicit CKvnHelp(const std::string& fileName, const std::string& directory = std::string(),
                      QObject* parent = nullptr);
    ~CKvnHelp() override;

    // The program's help, or null when it has none.
    static CKvnHelp* Instance();
    // <folder of the program>/../help.
    static std::string HelpDirectory();

    const CKvnHelpFile& File() const { return m_file; }
    const std::string& Path() const { return m_strPath; }
    // Why the file could not be read; empty when it was.
    const std::string& Error() const { return m_strError; }

    // Help Topics: the help window at the contents page.
    void ShowContents();
    // The help window at a help id's topic; false (nothing shown) when the
    // file has none.
    bool ShowTopic(uint32_t helpId);
    // The help window at an anchor; false when the file has none.
    bool ShowAnchor(const std::string& anchor);
    // A help id's topic as a pop-up at a point of the screen; false (nothing
    // shown) when the file has none.
    bool ShowPopup(uint32_t helpId, const QPoint& globalPos);

    // A help request on a widget (F1 on it, or a click in context-help mode).
    void HelpRequest(QWidget* widget, const QPoint& globalPos);
    // A help request from a window's own F1 command: the window's focus
    // widget when it has one, else the window.
    void HelpForWindow(QWidget* window);

    void EnterContextHelpMode();
    void LeaveContextHelpMode();
    bool InContextHelpMode() const { return m_bContextMode; }

    // The help window, or null when none is open; the pop-up shown, or null,
    // and the anchor of the last pop-up.
    CKvnHelpWindow* Window() const;
    QWidget* Popup() const { return m_pPopup; }
    const std::string& PopupAnchor() const { return m_strPopupAnchor; }

    // What a help request on a widget asks for.
    struct Request {
        bool message = false;        // the widget is in a message box
        uint32_t messageHelpId = 0;  // 0x30000 + the box's message number
        int templateId = 0;          // the dialog, page, bar or window; 0 none
        int controlId = 0;           // 0 when the widget is on no control
        uint32_t helpId = 0;         // the control's own help id, when it has one
        std::string windowAnchor;    // the window's own topic ("contents" when none)
        uint32_t ControlHelpId() const;
        uint32_t PageHelpId() const;
    };
    static Request Resolve(const QWidget* widget);
    // The template id a widget stands for (0: it is none): a bar's template,
    // the id set by SetTemplate, or the numeric object name of a dialog (a
    // window) or of a page in a stack of pages.
    static int TemplateOf(const QWidget* widget);
    // The control id of a widget that is no template: its numeric object name.
    static int ControlIdOf(const QWidget* widget);

    // A window or panel whose topics are numbered from templateId.
    static void SetTemplate(QWidget* widget, int templateId);
    // A control whose topic has a help id of its own rather than the one its
    // template and control id make.
    static void SetHelpId(QWidget* control, uint32_t helpId);
    // A window's own topic, by anchor, for requests outside any template.
    static void SetTopic(QWidget* window, const char* anchor);
    // A window that takes F1 and Shift+F1 as keys of its own.
    static void SetHelpKeysOwned(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CKvnHelpWindow* OpenWindow();

    CKvnHelpFile m_file;
    std::string m_strPath;
    std::string m_strError;
    QPointer<CKvnHelpWindow> m_pWindow;
    QPointer<QWidget> m_pPopup;
    std::string m_strPopupAnchor;
    bool m_bContextMode = false;
    // The press that ended context-help mode: its release is not delivered.
    bool m_bSwallowRelease = false;
};
