/*
 * Turns a key press or click on a widget into the help topic that explains it. The
 * application-wide event filter catches the request, Resolve walks up the parent chain to collect
 * message, control, template and window topic, and HelpRequest tries these from the narrowest to
 * the broadest. What it finds appears as a pop-up or in the one help window, both fed from the
 * loaded file. The links between widgets and topics lie in object names and dynamic properties, so
 * Resolve needs no help object.
 */
#include "basui/ui/kvn_help.h"

#include "basui/ui/kvn_dlg_bar.h"
#include "basui/ui/kvn_help_window.h"
#include "basui/ui/kvn_msg_box.h"
#include "log/trace.h"

#include <QApplication>
#include <QMainWindow>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QStackedWidget>

namespace {

constexpr const char* kTemplateProperty = "kvnHelpTemplate";
constexpr const char* kTopicProperty = "kvnHelpTopic";
constexpr const char* kHelpIdProperty = "kvnHelpId";
constexpr const char* kKeysOwnedProperty = "kvnHelpKeysOwned";
constexpr int kPopupWidth = 380;

// Set by each constructor and cleared only by the destructor of the object it points to; an older
// object does not take over again.
CKvnHelp* s_pInstance = nullptr;

// A topic shown beside the control it explains; any click or key closes it.
class CKvnHelpPopup : public QLabel {
public:
    explicit CKvnHelpPopup(const QString& html)
        : QLabel(nullptr, Qt::Popup)
    {
        setObjectName("KvnHelpPopup");
        setAttribute(Qt::WA_DeleteOnClose);
        setTextFormat(Qt::RichText);
        setTextInteractionFlags(Qt::NoTextInteraction);
        setWordWrap(true);
        setFrameStyle(QFrame::Box | QFrame::Plain);
        setMargin(6);
        setText(html);
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::ToolTipBase);
        setForegroundRole(QPalette::ToolTipText);
    }

    void ShowAt(const QPoint& pos)
    {
        const int w = std::min(kPopupWidth, sizeHint().width());
        // The height follows from wrapping the text at the chosen width; the size hint serves when
        // heightForWidth gives nothing.
        resize(w, heightForWidth(w) > 0 ? heightForWidth(w) : sizeHint().height());
        QPoint at = pos;
        if (const QScreen* screen = QGuiApplication::screenAt(pos)) {
            const QRect area = screen->availableGeometry();
            // std::clamp needs its upper bound not below its lower one, hence the inner max. On a
            // screen 300 wide from 0, right() is 299 and a 380 wide pop-up gives -81, so the bound
            // becomes 0.
            at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
            at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
        }
        move(at);
        show();
    }

protected:
    void mousePressEvent(QMouseEvent*) override { close(); }
    void keyPressEvent(QKeyEvent*) override { close(); }
};

QPoint CentreOf(const QWidget* widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

} // namespace

uint32_t CKvnHelp::Request::ControlHelpId() const
{
    // An id set on the control wins, even without a template. Otherwise both numbers are needed:
    // template 150 with control 1038 gives 0x8096040E.
    if (helpId)
        return helpId;
    return templateId && controlId ? kvn::help::ControlHelpId(templateId, controlId) : 0;
}

uint32_t CKvnHelp::Request::PageHelpId() const
{
    return templateId ? kvn::help::ResourceHelpId(templateId) : 0;
}

CKvnHelp::CKvnHelp(const std::string& fileName, const std::string& directory, QObject* parent)
    : QObject(parent)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnHelp::CKvnHelp");
    m_strPath = (directory.empty() ? HelpDirectory() : directory) + "/" + fileName;
    // A failed load does not stop the program: OpenWindow hands the error text to the window.
    if (!m_file.Load(m_strPath, &m_strError))
        KVN_LOG(LOG_ERROR, "%s", m_strError.c_str());
    s_pInstance = this;
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

CKvnHelp::~CKvnHelp()
{
    // Gives back the override cursor, which would otherwise outlast this object.
    LeaveContextHelpMode();
    if (s_pInstance == this)
        s_pInstance = nullptr;
    // The window and the pop-up show this object's file.
    delete m_pWindow.data();
    delete m_pPopup.data();
}

CKvnHelp* CKvnHelp::Instance()
{
    return s_pInstance;
}

std::string CKvnHelp::HelpDirectory()
{
    QString folder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    if (folder.isEmpty())
        folder = QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath();
    return QDir::cleanPath(folder + "/../help").toStdString();
}

CKvnHelpWindow* CKvnHelp::Window() const
{
    return m_pWindow;
}

CKvnHelpWindow* CKvnHelp::OpenWindow()
{
    // A window under a modal dialog takes no input, so while one is open the
    // help window belongs to it (and closes with it).
    QWidget* modal = QApplication::activeModalWidget();
    // Deleting the window clears the QPointer, so the next test makes a new one under the dialog.
    if (m_pWindow && modal && m_pWindow->parentWidget() != modal)
        delete m_pWindow.data();
    if (!m_pWindow)
        m_pWindow = new CKvnHelpWindow(m_file, QString::fromStdString(m_strError), modal);
    // A window that opens goes beside the window that asked for help; one
    // already open stays where the operator has it.
    if (!m_pWindow->isVisible()) {
        QWidget* asker = QApplication::activeWindow();
        if (!asker && QApplication::focusWidget())
            asker = QApplication::focusWidget()->window();
        // A menu that asked stands for the window it belongs to.
        while (asker && asker->windowType() == Qt::Popup && asker->parentWidget())
            asker = asker->parentWidget()->window();
        // The modal dialog may be null here, which leads on to the search below.
        if (!asker || asker == m_pWindow)
            asker = modal;
        // Between a menu's close and the next activation no window is
        // active: the program's main window asked.
        if (!asker) {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (qobject_cast<QMainWindow*>(top) && top->isVisible() && top != m_pWindow)
                    asker = top;
        }
        m_pWindow->PlaceBeside(asker);
    }
    // A minimized window still counts as visible and so skips the placement above; show() alone
    // would leave it minimized.
    if (m_pWindow->isMinimized())
        m_pWindow->showNormal();
    m_pWindow->show();
    m_pWindow->raise();
    m_pWindow->activateWindow();
    return m_pWindow;
}

void CKvnHelp::ShowContents()
{
    OpenWindow()->ShowContents();
}

bool CKvnHelp::ShowTopic(uint32_t helpId)
{
    // The anchor found may be a shared one: control 1 of template 150 can lead to "ctl-*-1".
    const std::string anchor = m_file.AnchorOfTopic(helpId);
    return !anchor.empty() && ShowAnchor(anchor);
}

bool CKvnHelp::ShowAnchor(const std::string& anchor)
{
    // Checked before OpenWindow, so that an unknown anchor neither opens nor raises the window.
    if (m_file.PageOfAnchor(anchor) < 0)
        return false;
    return OpenWindow()->ShowAnchor(anchor);
}

bool CKvnHelp::ShowPopup(uint32_t helpId, const QPoint& globalPos)
{
    const std::string anchor = m_file.AnchorOfTopic(helpId);
    if (anchor.empty())
        return false;
    const std::string html = m_file.TopicHtml(std::string_view(anchor));
    // A topic of markup without words counts as missing, so HelpRequest can go on to the page.
    if (kvn::help::PlainText(html).empty())
        return false;
    if (m_pPopup)
        m_pPopup->close();
    auto* popup = new CKvnHelpPopup(QString::fromStdString(html));
    m_pPopup = popup;
    m_strPopupAnchor = anchor;
    popup->ShowAt(globalPos);
    return true;
}

void CKvnHelp::HelpRequest(QWidget* widget, const QPoint& globalPos)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnHelp::HelpRequest");
    const Request request = Resolve(widget);
    KVN_LOG(LOG_STATE, "Help for template %d control %d message %u", request.templateId, request.controlId,
            request.messageHelpId);
    // A message box returns from this branch in each case and does not fall back to a template's
    // page.
    if (request.message) {
        if (!ShowPopup(request.messageHelpId, globalPos) && !ShowAnchor("messages"))
            ShowContents();
        return;
    }
    // A ShowPopup that fails has shown nothing, so the next step can run. A control 1143 without a
    // topic in dialog 150 ends at the dialog's page.
    if (request.ControlHelpId() && ShowPopup(request.ControlHelpId(), globalPos))
        return;
    if (request.templateId && ShowTopic(request.PageHelpId()))
        return;
    if (!ShowAnchor(request.windowAnchor))
        ShowContents();
}

void CKvnHelp::HelpForWindow(QWidget* window)
{
    if (!window)
        return;
    // The application's focus when it lies in the window (a floating bar is
    // a window of its own but belongs to it), else the window's own.
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
        if (w == window) {
            target = QApplication::focusWidget();
            break;
        }
    }
    HelpRequest(target, CentreOf(target));
}

void CKvnHelp::EnterContextHelpMode()
{
    // Qt stacks override cursors: a second push would survive the single restore on leaving.
    if (m_bContextMode)
        return;
    m_bContextMode = true;
    QApplication::setOverrideCursor(Qt::WhatsThisCursor);
}

void CKvnHelp::LeaveContextHelpMode()
{
    // The destructor calls this without asking first, and an unmatched restore could remove a
    // cursor set elsewhere.
    if (!m_bContextMode)
        return;
    m_bContextMode = false;
    QApplication::restoreOverrideCursor();
}

int CKvnHelp::TemplateOf(const QWidget* widget)
{
    if (!widget)
        return 0;
    // A property that is set decides at once, even when its value is 0.
    if (const QVariant id = widget->property(kTemplateProperty); id.isValid())
        return id.toInt();
    // Must come before the object name is read: Create names a bar by its control id, which is not
    // its template.
    if (const auto* bar = dynamic_cast<const CKvnDlgBar*>(widget))
        return bar->GetTemplateId();
    bool numeric = false;
    const int id = widget->objectName().toInt(&numeric);
    if (!numeric || id <= 0 || qobject_cast<const QMenu*>(widget))
        return 0;
    // QTabWidget keeps its pages in a QStackedWidget, so a tab page named "105" is a template,
    // while a numbered widget inside that page is a control.
    if (widget->isWindow() || qobject_cast<const QStackedWidget*>(widget->parentWidget()))
        return id;
    return 0;
}

// Relies on TemplateOf to rule out bars and stacked pages, whose names are numeric too.
int CKvnHelp::ControlIdOf(const QWidget* widget)
{
    // A window (a menu, a dialog of its own) is never a control.
    if (!widget || widget->isWindow() || TemplateOf(widget))
        return 0;
    bool numeric = false;
    const int id = widget->objectName().toInt(&numeric);
    return numeric && id > 0 ? id : 0;
}

CKvnHelp::Request CKvnHelp::Resolve(const QWidget* widget)
{
    Request request;
    request.windowAnchor = "contents";
    // The nearest topic wins, and the walk crosses window borders, so a sheet's topic also reaches
    // the controls on its tabs.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (const QVariant topic = w->property(kTopicProperty); topic.isValid()) {
            request.windowAnchor = topic.toString().toStdString();
            break;
        }
    }
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        // A box of a plain text (number 0) is a dialog like any other.
        if (const auto* box = dynamic_cast<const CKvnMsgBox*>(w); box && box->GetMessageId() != 0) {
            request.message = true;
            request.messageHelpId = kvn::help::MessageHelpId(box->GetMessageId());
            return request;
        }
    }
    const QWidget* w = widget;
    // Stops at the nearest control or template. A label without a number in dialog 150 climbs to
    // the dialog and keeps control 0; a check box 1143 in group box 1141 stops at itself.
    for (; w; w = w->parentWidget()) {
        if (TemplateOf(w))
            break;
        if (const int id = ControlIdOf(w)) {
            request.controlId = id;
            request.helpId = w->property(kHelpIdProperty).toUInt();
            w = w->parentWidget();
            break;
        }
    }
    // When the walk above stopped at a template, w is still that widget and the first round reads
    // its id. With no template up to the top the id stays 0.
    for (; w && !request.templateId; w = w->parentWidget())
        request.templateId = TemplateOf(w);
    return request;
}

void CKvnHelp::SetTemplate(QWidget* widget, int templateId)
{
    widget->setProperty(kTemplateProperty, templateId);
}

void CKvnHelp::SetHelpId(QWidget* control, uint32_t helpId)
{
    control->setProperty(kHelpIdProperty, helpId);
}

void CKvnHelp::SetTopic(QWidget* window, const char* anchor)
{
    window->setProperty(kTopicProperty, QString::fromLatin1(anchor));
}

void CKvnHelp::SetHelpKeysOwned(QWidget* window)
{
    window->setProperty(kKeysOwnedProperty, true);
}

bool CKvnHelp::eventFilter(QObject* watched, QEvent* event)
{
    // An older help object keeps its filter installed; this test keeps it from answering with its
    // own file.
    if (s_pInstance != this)
        return false;
    // Handled ahead of the widget test, since this event need not be sent to a widget.
    if (event->type() == QEvent::EnterWhatsThisMode) {
        // The title bar's "?" button.
        EnterContextHelpMode();
        return true;
    }
    // Qt also sends input to the window object behind a widget. Skipping that keeps one click from
    // being handled there as well and makes the cast below valid.
    if (!watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (!m_bContextMode)
            return false;
        LeaveContextHelpMode();
        // The widget did not get the press, so it must not get a lone release either. A press of
        // another button ends the mode too, but only the left one asks for help.
        m_bSwallowRelease = true;
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            HelpRequest(widget, static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        return true;
    case QEvent::MouseButtonRelease:
        if (!m_bSwallowRelease)
            return false;
        m_bSwallowRelease = false;
        return true;
    case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (m_bContextMode) {
            LeaveContextHelpMode();
            // Any key ends the mode; Escape is consumed, while other keys go on to the widget.
            return key->key() == Qt::Key_Escape;
        }
        // The property is read from the widget's window, so it has no effect when set on a child.
        if (key->key() != Qt::Key_F1 || widget->window()->property(kKeysOwnedProperty).toBool())
            return false;
        // Drops flags such as the keypad's, which would otherwise keep a plain F1 from matching.
        const Qt::KeyboardModifiers mods =
            key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        if (mods == Qt::NoModifier) {
            HelpRequest(widget, CentreOf(widget));
            return true;
        }
        if (mods == Qt::ShiftModifier) {
            EnterContextHelpMode();
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}
