#pragma once
// CUserSendMsgDlg: a modeless window that sends a message to users of a
// server or shows one a user sent (template 196). The main window keeps the
// open ones on its send-message list and destroys those of a link that
// ends. The window holds its link through the server's connect binding: a
// post after the link has ended is refused, never sent to a deleted link.
#include "client/server_descriptor.h"

#include <QDialog>

#include <memory>

class CUserSendMsgDlg : public QDialog {
public:
    static constexpr int IDD = 196;

    CUserSendMsgDlg(std::shared_ptr<CServerConnectBind> link, QWidget* parent = nullptr)
        : QDialog(parent), m_link(std::move(link))
    {
        setObjectName(QString::number(IDD));
    }

    // The link this window belongs to, as an identity (never called).
    const CCommHandler* GetLinkHandler() const { return m_link ? m_link->m_pHandler : nullptr; }
    void ForgetLink() { m_link.reset(); }

protected:
    std::shared_ptr<CServerConnectBind> m_link;
};
