/*
 * Shows the server's status as a list with one icon per row. The states live in m_rows; each
 * change goes there first, and ShowRow then copies the row's state to its icon. InitDlgItems fills
 * the list and must run before a change can be seen. A reset through OnStatusReset, which the
 * context menu uses, also tells the owner through m_onChanged.
 */
#include "basui/ui/server_status_dlg.h"

#include "log/trace.h"

#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QStyle>
#include <QVBoxLayout>

namespace {

QIcon StateIcon(const QStyle* style, int32_t state)
{
    switch (state) {
    case CServerStatusRows::STATUS_INFORMATION: return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case CServerStatusRows::STATUS_WARNING: return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case CServerStatusRows::STATUS_ERROR: return style->standardIcon(QStyle::SP_MessageBoxCritical);
    default: return style->standardIcon(QStyle::SP_DialogNoButton);
    }
}

} // namespace

CServerStatusDlg::CServerStatusDlg(QWidget* parent)
    : CKvnDlgBar(parent)
{
    SetBarKind(BAR_SERVER_STATUS);
}

bool CServerStatusDlg::CreateControls()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    m_pTitle = new QLabel("Server Status", this);
    SetCaptionControl(m_pTitle);
    m_pTitle->setObjectName("3018");
    m_pList = new QListWidget(this);
    m_pList->setObjectName("3004");
    m_pList->setIconSize(QSize(16, 16));
    // The list emits customContextMenuRequested under this policy only; with the default one
    // OnContextMenu would not be called.
    m_pList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pList, &QListWidget::customContextMenuRequested, this, &CServerStatusDlg::OnContextMenu);
    layout->addWidget(m_pTitle);
    layout->addWidget(m_pList);
    return true;
}

void CServerStatusDlg::InitDlgItems(const std::string& serverName)
{
    KVN_TRACE(TRACE_MASK_BASE, "CServerStatusDlg::InitDlgItems");
    m_strServerName = serverName;
    // Controls that already exist are kept, since a widget takes only one layout and a second list
    // would replace the pointer to the first.
    if (!m_pList)
        CreateControls();
    // Emptied first, so that a repeated call does not append the rows twice. In the loop the item
    // is added before ShowRow, which ignores a row the list does not have yet.
    m_pList->clear();
    for (int row = 0; row < CServerStatusRows::kRowCount; ++row) {
        m_rows.Reset(row, CServerStatusRows::STATUS_INITIAL);
        m_pList->addItem(CServerStatusRows::RowText(row));
        ShowRow(row);
    }
    // Every row shows whole: the list asks for all of them.
    int height = 2 * m_pList->frameWidth();
    // Measured after the icons are set, as they count in the size hints. Three rows of 18 pixels
    // in a frame 1 pixel wide would give 2 + 54 = 56.
    for (int row = 0; row < m_pList->count(); ++row)
        height += m_pList->sizeHintForRow(row);
    m_pList->setMinimumHeight(height);
    m_pList->setMinimumWidth(m_pList->sizeHintForColumn(0) + 2 * m_pList->frameWidth() + 4);
    m_pTitle->setText(QString::fromStdString(CServerStatusRows::Title(serverName)));
}

void CServerStatusDlg::UpdateServerName(const std::string& serverName)
{
    KVN_TRACE(TRACE_MASK_BASE, "CServerStatusDlg::UpdateServerName");
    m_strServerName = serverName;
    // An empty name is stored, but the title keeps the last one shown.
    if (!serverName.empty() && m_pTitle)
        m_pTitle->setText(QString::fromStdString(CServerStatusRows::Title(serverName)));
}

std::string CServerStatusDlg::GetTitle() const
{
    return m_pTitle ? m_pTitle->text().toStdString() : std::string();
}

void CServerStatusDlg::UpdateServerStatusPanel(uint32_t, uint32_t messageNumber)
{
    // A negative row means there is no icon to redraw.
    const int row = m_rows.UpdateServerStatusPanel(messageNumber);
    if (row >= 0)
        ShowRow(row);
}

void CServerStatusDlg::Reset(int row, int32_t state)
{
    // Unlike OnStatusReset, this does not call m_onChanged.
    if (m_rows.Reset(row, state))
        ShowRow(row);
}

void CServerStatusDlg::OnStatusReset(int row)
{
    KVN_TRACE(TRACE_MASK_BASE, "CServerStatusDlg::OnStatusReset");
    // A row that did not change ends here: resetting the same warning twice notifies once. The
    // icon is redrawn before the callback, which therefore finds the panel up to date.
    if (!m_rows.ResetToInformation(row))
        return;
    ShowRow(row);
    if (m_onChanged)
        m_onChanged();
}

void CServerStatusDlg::ShowRow(int row)
{
    // Without the list or the row nothing is drawn, but the state remains in m_rows.
    if (m_pList && row >= 0 && row < m_pList->count())
        m_pList->item(row)->setIcon(StateIcon(style(), m_rows.GetState(row)));
}

void CServerStatusDlg::OnContextMenu(const QPoint& pos)
{
    KVN_TRACE(TRACE_MASK_BASE, "CServerStatusDlg::OnContextMenu");
    QListWidgetItem* item = m_pList->itemAt(pos);
    if (!item) {
        KVN_LOG(LOG_STATE, "No item hit.");
        return;
    }
    // The row number is taken now because exec below runs a nested event loop, in which a new
    // InitDlgItems would delete the item.
    const int row = m_pList->row(item);
    KVN_LOG(LOG_STATE, "Item hit.  Current Item: %d", row);
    QMenu menu(this);
    QAction* reset = menu.addAction("Reset");
    reset->setEnabled(isEnabled());
    // The position is in the viewport's coordinates, so the viewport maps it. exec returns null
    // when the menu is dismissed, and no row is reset.
    if (menu.exec(m_pList->viewport()->mapToGlobal(pos)) == reset)
        OnStatusReset(row);
}
