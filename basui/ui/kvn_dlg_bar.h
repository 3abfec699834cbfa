#pragma once
// CKvnDlgBar: a bar docked in a main window that holds a panel of
// controls. Create stores its template id and a value and hands the value
// to every child widget (as the property "kvnValue").
#include <QWidget>

#include <cstdint>

class CKvnDlgBar : public QWidget {
public:
    explicit CKvnDlgBar(QWidget* parent = nullptr);
    bool Create(QWidget* parent, int templateId, uint32_t style, int controlId, uintptr_t value);
    int GetTemplateId() const { return m_nTemplateId; }
    uintptr_t GetValue() const { return m_value; }

protected:
    // Builds the bar's controls; false when they cannot be made.
    virtual bool CreateControls() { return true; }

private:
    int m_nTemplateId = 0;
    uintptr_t m_value = 0;
};
