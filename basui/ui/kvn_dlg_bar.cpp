/*
 * Keeps a bar's ids and value, builds its controls through the CreateControls override and then
 * marks them with the value.
 */
#include "basui/ui/kvn_dlg_bar.h"

#include <QLabel>
#include <QVariant>

CKvnDlgBar::CKvnDlgBar(QWidget* parent)
    : QWidget(parent)
{
}

bool CKvnDlgBar::Create(QWidget* parent, int templateId, uint32_t, int controlId, uintptr_t value)
{
    m_nTemplateId = templateId;
    m_value = value;
    if (parent)
        setParent(parent);
    setObjectName(QString::number(controlId));
    // The controls must exist before the loop below, because findChildren reaches only widgets
    // already made.
    if (!CreateControls())
        return false;
    const QVariant v = QVariant::fromValue<qulonglong>(value);
    for (QWidget* child : findChildren<QWidget*>())
        child->setProperty("kvnValue", v);
    return true;
}

QString CKvnDlgBar::CaptionText() const
{
    return m_pCaptionControl ? m_pCaptionControl->text() : QString();
}
