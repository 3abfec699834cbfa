// The main window's Config > Server popup: one item a logged-on server,
// given at logon success and taken at the end of its link.
#include "client/ui/kvn_client_mainframe.h"

#include "log/trace.h"

#include <QAction>
#include <QMenu>

namespace {

QAction* FindItem(QMenu* menu, int id)
{
    for (QAction* item : menu->actions())
        if (item->objectName() == QString::number(id))
            return item;
    return nullptr;
}

} // namespace

bool CKvnClientMainframe::AddCfgSvrMenuItem(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::AddCfgSvrMenuItem");
    if (!m_pServerConfigMenu)
        return false;
    m_pServerConfigMenu->setEnabled(true);
    int id = 0;
    QAction* item = nullptr;
    if (m_mapResourceIds.size() == 1) {
        id = ID_CONFIG_SERVER_FIRST;
        item = FindItem(m_pServerConfigMenu, id);
    } else {
        for (int candidate = ID_CONFIG_SERVER_FIRST; candidate <= ID_CONFIG_SERVER_LAST && id == 0; ++candidate)
            if (!FindItem(m_pServerConfigMenu, candidate))
                id = candidate;
        if (id == 0) {
            KVN_LOG(LOG_TRACE, "No Config > Server item left for %s", name.c_str());
            return false;
        }
    }
    if (!item) {
        item = m_pServerConfigMenu->addAction(QString());
        item->setObjectName(QString::number(id));
        connect(item, &QAction::triggered, this, [this, id] { OnServerConfig(id); });
    } else if (!item->property("kvnConnected").toBool()) {
        connect(item, &QAction::triggered, this, [this, id] { OnServerConfig(id); });
    }
    item->setProperty("kvnConnected", true);
    item->setText(QString::fromStdString(name));
    item->setEnabled(true);
    return true;
}

bool CKvnClientMainframe::RemoveCfgSvrMenuItem(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::RemoveCfgSvrMenuItem");
    if (!m_pServerConfigMenu)
        return false;
    bool removed = false;
    for (int id = ID_CONFIG_SERVER_FIRST; id <= ID_CONFIG_SERVER_LAST && !removed; ++id) {
        QAction* item = FindItem(m_pServerConfigMenu, id);
        if (item && item->text().toStdString() == name && item->property("kvnConnected").toBool()) {
            delete item;
            removed = true;
        }
    }
    if (m_mapResourceIds.empty())
        m_pServerConfigMenu->setEnabled(false);
    return removed;
}

void CKvnClientMainframe::OnServerConfig(int id)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnServerConfig");
    QAction* item = m_pServerConfigMenu ? FindItem(m_pServerConfigMenu, id) : nullptr;
    KVN_LOG(LOG_TRACE, "Server configuration asked for %s", item ? item->text().toStdString().c_str() : "");
}
