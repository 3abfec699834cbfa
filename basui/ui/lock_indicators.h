#pragma once
// CLockIndicators: the CAP, NUM and SCRL panes of the program's status bars
// and the one source of the lock-key states they show. On X the states are
// the X server's keyboard indicators, read after every key event and when
// the program becomes active. Without them (another platform, or the X
// library has no display) Caps Lock and Num Lock follow the lock bits of the
// last key event's X state (0x2 Lock, 0x10 Mod2) and SCRL stays blank.
//
// GUI thread only; the source belongs to the application object.
#include <QObject>
#include <QPointer>

#include <vector>

class QEvent;
class QKeyEvent;
class QLabel;
class QStatusBar;

struct LockKeyStates {
    bool caps = false;
    bool num = false;
    bool scroll = false;
    bool scrollKnown = false; // SCRL is blank while unknown
    bool operator==(const LockKeyStates&) const = default;
};

class CLockIndicators : public QObject {
public:
    // X state bits of Caps Lock and Num Lock.
    static constexpr unsigned kLockMask = 0x2;
    static constexpr unsigned kNumLockMask = 0x10;

    // The program's source, made on first use as a child of the application.
    static CLockIndicators& Get();

    // Adds the CAP, NUM and SCRL panes (object names "CAP", "NUM", "SCRL")
    // to the right of a status bar; they follow the states from now on.
    void AddPanes(QStatusBar* bar);
    LockKeyStates States() const { return m_states; }

    // The states a key event leaves (the X path when it can be read).
    void OnKeyEvent(const QKeyEvent& event);
    // Reads the X server's indicators; false when they cannot be read.
    bool ReadFromX();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit CLockIndicators(QObject* parent);
    void Set(const LockKeyStates& states);
    void Show();

    LockKeyStates m_states;
    struct Panes {
        QPointer<QLabel> caps;
        QPointer<QLabel> num;
        QPointer<QLabel> scroll;
    };
    std::vector<Panes> m_panes;
};
