#pragma once
// CKvnDlgBar: a bar docked in a main window that holds a panel of
// controls. Create stores its template id and a value and hands the value
// to every child widget (as the property "kvnValue"). A bar of the client
// also has a kind, by which the docking layout tells the bars apart, and a
// layout flag: its controls follow its size only once the main window has
// placed it.
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>

class QLabel;

class CKvnDlgBar : public QWidget {
public:
    explicit CKvnDlgBar(QWidget* parent = nullptr);
    bool Create(QWidget* parent, int templateId, uint32_t style, int controlId, uintptr_t value);
    int GetTemplateId() const { return m_nTemplateId; }
    uintptr_t GetValue() const { return m_value; }

    // The kinds of the client's bars; 0 for any other bar.
    enum BarKind : int {
        BAR_OTHER = 0,
        BAR_SESSIONS = 1,
        BAR_SCRIPTS = 2,
        BAR_USERS = 3,
        BAR_SERVER_STATUS = 4,
    };
    int GetBarKind() const { return m_nBarKind; }
    void SetBarKind(int kind) { m_nBarKind = kind; }
    // True for the kinds the docking layout stacks (1 to 4).
    bool IsKvnBar() const { return m_nBarKind >= BAR_SESSIONS && m_nBarKind <= BAR_SERVER_STATUS; }

    // The bar's caption control, its one title (a floating bar's window
    // shows the same text); empty when the bar has none.
    QString CaptionText() const;

    // Set by the main window once it has placed the bar.
    bool m_bLayoutEnabled = false;
    // The size the docking layout gives the bar (Reset docks it at this size).
    QSize m_sizeDefault;

protected:
    // Builds the bar's controls; false when they cannot be made.
    virtual bool CreateControls() { return true; }
    void SetCaptionControl(QLabel* caption) { m_pCaptionControl = caption; }

private:
    int m_nTemplateId = 0;
    uintptr_t m_value = 0;
    int m_nBarKind = BAR_OTHER;
    QLabel* m_pCaptionControl = nullptr;
};
