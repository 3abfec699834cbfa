/*
 * Shows message boxes that may nest, and keeps them on one list so that they can be found,
 * cancelled, expired or deleted from elsewhere. A constructor builds the widgets and lists the
 * box; DoModal or Open then has OnInitDialog fetch the text, size the box and place it before it
 * shows. OK ends a box through OnOK, the static functions end it through reject(), and ending it
 * does not take it off the list. The list, the last position, the text lookup and the clock are
 * shared by all boxes.
 */
#include "basui/ui/kvn_msg_box.h"

#include "basui/ui/window_place.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

std::vector<CKvnMsgBox*> s_boxes;
// Where SetPosition last put a box, from which the next one cascades.
QRect s_lastRect;
// The window the last placed box belongs to (compared, never used).
const QWidget* s_lastOwner = nullptr;
CKvnMsgBox::StringLookup s_lookup;
std::function<std::time_t()> s_clock;

std::time_t Now()
{
    // An unset clock falls back to the system time.
    return s_clock ? s_clock() : std::time(nullptr);
}

const char* TemplateTitle(int templateId)
{
    switch (templateId) {
    case CKvnMsgBox::IDD_KVN_ERROR: return "KORVANE Error Message";
    case CKvnMsgBox::IDD_KVN_WARNING: return "KORVANE Warning Message";
    case CKvnMsgBox::IDD_KVN_SUCCESS: return "KORVANE Success Message";
    default: return "KORVANE Priority Message";
    }
}

QStyle::StandardPixmap TemplateIcon(int templateId)
{
    switch (templateId) {
    case CKvnMsgBox::IDD_KVN_ERROR: return QStyle::SP_MessageBoxCritical;
    case CKvnMsgBox::IDD_KVN_WARNING: return QStyle::SP_MessageBoxWarning;
    default: return QStyle::SP_MessageBoxInformation;
    }
}

bool OnGuiThread()
{
    // False as well while no application object exists.
    return qApp && QThread::currentThread() == qApp->thread();
}

} // namespace

// An hAcp of 0 gives the session kNoSession, but the key stays 0, so FindMsgBox(0) can return this
// box.
CKvnMsgBox::CKvnMsgBox(int templateId, uint32_t messageId, uint32_t hAcp, QWidget* parent)
    : QDialog(parent)
    , m_nTemplateId(templateId)
    , m_nMessageId(messageId)
    , m_nSession(hAcp ? hAcp : kNoSession)
    , m_nKey(hAcp)
    , m_tCreated(Now())
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnMsgBox::CKvnMsgBox");
    Build();
    s_boxes.push_back(this);
    KVN_LOG(LOG_STATE, "Added CKvnMsgBox object: 0x%p  count: %d", static_cast<void*>(this),
            static_cast<int>(s_boxes.size()));
}

CKvnMsgBox::CKvnMsgBox(int templateId, uint32_t messageId, uint32_t hAcp, const char* argument, QWidget* parent)
    : CKvnMsgBox(templateId, messageId, hAcp, parent)
{
    // A null argument leaves "%1" in the text as it is; an empty one still counts and removes it.
    if (argument) {
        m_strArgument.assign(argument, std::min<size_t>(std::char_traits<char>::length(argument), 255));
        m_bHasArgument = true;
    }
}

CKvnMsgBox::CKvnMsgBox(int templateId, const std::string& text, uint32_t key, QWidget* parent)
    : QDialog(parent)
    , m_nTemplateId(templateId)
    , m_nMessageId(0)
    , m_nSession(key ? key : kNoSession)
    , m_nKey(key)
    , m_bPlainText(true)
    , m_tCreated(Now())
    , m_strText(text.substr(0, kMaxText))
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnMsgBox::CKvnMsgBox");
    Build();
    s_boxes.push_back(this);
    KVN_LOG(LOG_STATE, "Added CKvnMsgBox object: 0x%p  count: %d", static_cast<void*>(this),
            static_cast<int>(s_boxes.size()));
}

// For a box that DeleteMsgBox has already unlisted this erases nothing.
CKvnMsgBox::~CKvnMsgBox()
{
    // A box deleted without DeleteMsgBox leaves no dangling entry.
    s_boxes.erase(std::remove(s_boxes.begin(), s_boxes.end(), this), s_boxes.end());
}

void CKvnMsgBox::Build()
{
    setWindowTitle(TemplateTitle(m_nTemplateId));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    m_pIcon = new QLabel(this);
    m_pText = new QLabel(this);
    m_pText->setObjectName("3020");
    m_pText->setWordWrap(true);
    // Angle brackets in a message appear as typed instead of being read as markup.
    m_pText->setTextFormat(Qt::PlainText);
    row->addWidget(m_pIcon, 0, Qt::AlignTop);
    row->addWidget(m_pText, 1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    // OK is the default button: Return answers the box.
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    ok->setFocus();
    connect(buttons, &QDialogButtonBox::accepted, this, &CKvnMsgBox::OnOK);
    layout->addWidget(buttons);
    setMinimumSize(300, 130);
}

bool CKvnMsgBox::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnMsgBox::OnInitDialog");
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    m_pIcon->setPixmap(style()->standardIcon(TemplateIcon(m_nTemplateId), nullptr, this).pixmap(size, size));
    if (m_bPlainText) {
        KVN_LOG(LOG_STATE, "Window Text: %s", kvn::EscapeForLog(m_strText).c_str());
        m_pText->setText(QString::fromLatin1(m_strText.data(), static_cast<qsizetype>(m_strText.size())));
        adjustSize();
        m_bInitialised = true;
        SetPosition();
        return true;
    }
    std::string text;
    // The text falls back in two steps: the wanted number, then kDefaultMessage, then the literal
    // below, so a box has text even without a lookup.
    if (!s_lookup || !s_lookup(m_nMessageId, text)) {
        KVN_LOG(LOG_STATE, "Resource ID %d not found. Substituting default message", static_cast<int>(m_nMessageId));
        if (!s_lookup || !s_lookup(kDefaultMessage, text))
            text = "KV02700\n\nInvalid operation.";
    }
    // The cut comes before the argument goes in, so the final text may be longer: 256 characters
    // with one "%1" and a 255 character argument give 509.
    if (text.size() > 256)
        text.resize(256);
    if (m_bHasArgument) {
        // The search resumes behind the inserted argument. In "Node %1 down" with "ALPHA" the
        // match is at 5 and the next search starts at 10; starting at 5 again would never end for
        // an argument that itself holds "%1".
        for (size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + m_strArgument.size()))
            text.replace(at, 2, m_strArgument);
    }
    m_strText = text;
    KVN_LOG(LOG_STATE, "Window Text: %s", kvn::EscapeForLog(text).c_str());
    m_pText->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    // Must come before SetPosition, which works from the box's size.
    adjustSize();
    m_bInitialised = true;
    SetPosition();
    return true;
}

int CKvnMsgBox::DoModal()
{
    // A box already initialised by its caller keeps its text and place.
    if (!m_bInitialised)
        OnInitDialog();
    return exec();
}

void CKvnMsgBox::Open()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnMsgBox::Open");
    if (!m_bInitialised)
        OnInitDialog();
    m_bActive = true;
    open();
}

void CKvnMsgBox::OnOK()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnMsgBox::OnOK");
    KVN_LOG(LOG_STATE, "Processing OnOK for msgbox window: 0x%p", static_cast<void*>(this));
    // The qualified call is needed: accept() is overridden to call OnOK, so a plain call would
    // recurse without end.
    QDialog::accept();
    m_bActive = false;
}

void CKvnMsgBox::SetPosition()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnMsgBox::SetPosition");
    // The box's size once its texts are laid out (it may not be yet).
    const QSize size = frameGeometry().size().expandedTo(this->size()).expandedTo(sizeHint());
    // Over the window the box belongs to (the screen's centre without one),
    // so that two programs' or two windows' boxes never share a spot; later
    // boxes cascade from the last one while they stay on that screen.
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    const QRect screen = ScreenArea(parentWidget());
    QRect place = CentredOver(OwnerFrame(parentWidget()), size, screen);
    // This box is already on the list, so a size above 1 means another one exists. After a box at
    // (400, 300) the next goes to (425, 325), unless it would not fit on the screen whole, in
    // which case it is centred.
    if (s_boxes.size() > 1 && owner == s_lastOwner) {
        const QRect next(s_lastRect.topLeft() + QPoint(kCascadeStep, kCascadeStep), size);
        if (screen.contains(next))
            place = next;
    }
    move(place.topLeft());
    s_lastRect = place;
    s_lastOwner = owner;
    // Recentre works from the centre, as the size may still change when the box shows.
    m_placeCentre = place.center();
    m_bPlaced = true;
}

void CKvnMsgBox::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A box that SetPosition has not placed stays where Qt shows it.
    if (!m_bPlaced)
        return;
    Recentre();
    // Once more after the window manager has framed it.
    QTimer::singleShot(0, this, [this] { Recentre(); });
}

// A centre of (500, 400) and a size of 300 by 130 give a top left corner of (350, 335).
void CKvnMsgBox::Recentre()
{
    const QSize size = frameGeometry().size().expandedTo(this->size());
    const QRect screen = ScreenArea(parentWidget());
    move(CentredOver(QRect(m_placeCentre - QPoint(size.width() / 2, size.height() / 2), size), size, screen)
             .topLeft());
}

void CKvnMsgBox::paintEvent(QPaintEvent* event)
{
    static const QColor kFill[] = {Qt::red, Qt::green, Qt::yellow};
    // Kinds 2 to 4 map to entries 0 to 2 of kFill; other values keep the normal background.
    if (m_nColourKind >= 2 && m_nColourKind <= 4) {
        QPainter painter(this);
        painter.fillRect(rect(), kFill[m_nColourKind - 2]);
    }
    QDialog::paintEvent(event);
}

void CKvnMsgBox::CancelMsgBox(CKvnMsgBox* box)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnMsgBox::CancelMsgBox");
    if (!OnGuiThread())
        return;
    // Loops over a copy, since slots run by reject() may change the list. The box argument is only
    // compared, so a pointer that is not on the list matches nothing.
    for (CKvnMsgBox* b : std::vector<CKvnMsgBox*>(s_boxes)) {
        if ((box && b != box) || !b->isVisible())
            continue;
        KVN_LOG(LOG_STATE, "Cancelling CKvnMsgBox object: 0x%p", static_cast<void*>(b));
        b->reject();
    }
}

void CKvnMsgBox::DeleteMsgBox(CKvnMsgBox* box)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnMsgBox::DeleteMsgBox");
    if (!OnGuiThread())
        return;
    std::vector<CKvnMsgBox*> doomed;
    if (box) {
        KVN_LOG(LOG_STATE, "Processing DeleteMsgBox for msgbox window: 0x%p", static_cast<void*>(box));
        // Only a listed box is deleted, so a second call with the same pointer has no effect.
        if (std::find(s_boxes.begin(), s_boxes.end(), box) != s_boxes.end())
            doomed.push_back(box);
    } else {
        KVN_LOG(LOG_STATE, "Processing DeleteMsgBox for all message boxes. Count: %d", static_cast<int>(s_boxes.size()));
        doomed = s_boxes;
    }
    for (CKvnMsgBox* b : doomed) {
        // Unlisted before it is ended, so FindMsgBox and GetMsgBoxCount no longer include it while
        // its loop unwinds.
        s_boxes.erase(std::remove(s_boxes.begin(), s_boxes.end(), b), s_boxes.end());
        KVN_LOG(LOG_STATE, "Deleting CKvnMsgBox object: 0x%p  New count: %d", static_cast<void*>(b),
                static_cast<int>(s_boxes.size()));
        // A box whose modal loop still runs is ended first and freed once its
        // loop has returned.
        if (b->isVisible()) {
            b->reject();
            b->deleteLater();
        } else {
            delete b;
        }
    }
}

void CKvnMsgBox::CancelExpiredMsgBoxes()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnMsgBox::CancelExpiredMsgBoxes");
    KVN_LOG(LOG_STATE, "Number of message boxes: %d", static_cast<int>(s_boxes.size()));
    const std::time_t now = Now();
    for (CKvnMsgBox* b : std::vector<CKvnMsgBox*>(s_boxes)) {
        // The limit itself is still allowed: a box created at 100 stays at 114 and ends at 115. It
        // remains on the list until it is deleted.
        if (now - b->m_tCreated > kExpirySeconds && b->isVisible()) {
            KVN_LOG(LOG_STATE, "Cancelling CKvnMsgBox object: %p", static_cast<void*>(b));
            b->reject();
        }
    }
}

size_t CKvnMsgBox::GetMsgBoxCount()
{
    return s_boxes.size();
}

CKvnMsgBox* CKvnMsgBox::FindMsgBox(uint32_t key)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnMsgBox::FindMsgBox");
    // The list is in order of creation, so the oldest box wins when several share a key.
    for (CKvnMsgBox* b : s_boxes) {
        if (b->m_nKey == key) {
            KVN_LOG(LOG_STATE, "Returning CKvnMsgBox object: %p", static_cast<void*>(b));
            return b;
        }
    }
    return nullptr;
}

void CKvnMsgBox::SetStringLookup(StringLookup lookup)
{
    s_lookup = std::move(lookup);
}

// Creation times and the expiry check use the same clock, so changing it while boxes exist shifts
// their age.
void CKvnMsgBox::SetClock(std::function<std::time_t()> clock)
{
    s_clock = std::move(clock);
}
