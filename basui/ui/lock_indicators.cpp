#include "basui/ui/lock_indicators.h"

#include "basui/ui/x_lock_indicators.h"
#include "log/trace.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QStatusBar>

namespace {

constexpr const char* kSourceName = "kvnLockIndicators";

QLabel* Pane(QStatusBar* bar, const char* name)
{
    auto* label = new QLabel(bar);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignCenter);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // The text, its frame on both sides and a margin: the last pane is not
    // cut at the window's first size.
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QString::fromLatin1(name)) +
                           2 * label->frameWidth() + 8);
    bar->addPermanentWidget(label);
    return label;
}

} // namespace

CLockIndicators::CLockIndicators(QObject* parent) : QObject(parent)
{
    setObjectName(QString::fromLatin1(kSourceName));
    if (parent)
        parent->installEventFilter(this);
    ReadFromX();
}

CLockIndicators& CLockIndicators::Get()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (QObject* found = app->findChild<QObject*>(QString::fromLatin1(kSourceName), Qt::FindDirectChildrenOnly))
        return *static_cast<CLockIndicators*>(found);
    return *new CLockIndicators(app);
}

void CLockIndicators::AddPanes(QStatusBar* bar)
{
    // Panes of closed windows are forgotten.
    std::erase_if(m_panes, [](const Panes& p) { return !p.caps && !p.num && !p.scroll; });
    Panes panes;
    panes.caps = Pane(bar, "CAP");
    panes.num = Pane(bar, "NUM");
    panes.scroll = Pane(bar, "SCRL");
    m_panes.push_back(panes);
    Show();
}

bool CLockIndicators::ReadFromX()
{
    LockKeyStates states;
    if (!ReadXLockIndicators(states.caps, states.num, states.scroll))
        return false;
    states.scrollKnown = true;
    Set(states);
    return true;
}

void CLockIndicators::OnKeyEvent(const QKeyEvent& event)
{
    if (ReadFromX())
        return;
    // An event made inside the program carries no X state.
    if (event.nativeScanCode() == 0)
        return;
    const quint32 x = event.nativeModifiers();
    LockKeyStates states = m_states;
    const bool press = event.type() == QEvent::KeyPress;
    // The X state is the one before the event: a lock key's press turns its
    // lock over, and its release leaves what the press decided.
    if (event.key() == Qt::Key_CapsLock) {
        if (press)
            states.caps = (x & kLockMask) == 0;
    } else {
        states.caps = (x & kLockMask) != 0;
    }
    if (event.key() == Qt::Key_NumLock) {
        if (press)
            states.num = (x & kNumLockMask) == 0;
    } else {
        states.num = (x & kNumLockMask) != 0;
    }
    Set(states);
}

bool CLockIndicators::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        // The window system's key event reaches the filter at its window and
        // again at each widget it passes through: the window is enough.
        // Events made inside the program count wherever they go (taking one
        // twice changes nothing).
        if (!event->spontaneous() || watched->isWindowType())
            OnKeyEvent(*static_cast<QKeyEvent*>(event));
        break;
    case QEvent::ApplicationActivate: ReadFromX(); break;
    default: break;
    }
    return false;
}

void CLockIndicators::Set(const LockKeyStates& states)
{
    if (states == m_states)
        return;
    KVN_TRACE(TRACE_MASK_BASE, "CLockIndicators::Set");
    m_states = states;
    KVN_LOG(LOG_STATE, "Lock keys: CAP %d NUM %d SCRL %d", states.caps ? 1 : 0, states.num ? 1 : 0,
            states.scrollKnown ? (states.scroll ? 1 : 0) : -1);
    Show();
}

void CLockIndicators::Show()
{
    for (const Panes& p : m_panes) {
        if (p.caps)
            p.caps->setText(m_states.caps ? QStringLiteral("CAP") : QString());
        if (p.num)
            p.num->setText(m_states.num ? QStringLiteral("NUM") : QString());
        if (p.scroll)
            p.scroll->setText(m_states.scrollKnown && m_states.scroll ? QStringLiteral("SCRL") : QString());
    }
}
