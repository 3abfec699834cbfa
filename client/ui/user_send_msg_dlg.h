#pragma once
// CUserSendMsgDlg: the modeless "Send Message" window (template 196). The
// operator opens it from the Users bar with the selected users as its
// distribution list, or the main window opens it for a message another
// user sent (then it shows that message, its To list empty). Sending makes
// one user-operation request per server of the recipients; recipients that
// have logged off or are telnet clients are named in a box and never sent
// to.
//
// The main window keeps the open ones on its send-message list and
// destroys those of a link that ends. The window holds its link through the
// server's connect binding: a post after the link has ended is refused,
// never sent to a deleted link. The text is the operator's: it reaches no
// log.
//
// Main (GUI) thread only.
#include "client/server_descriptor.h"

#include <QDialog>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

class CKvnClientConfig;
class CKvnClientMainframe;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

class CUserSendMsgDlg : public QDialog {
public:
    static constexpr int IDD = 196;
    static constexpr int kMaxText = 32768;
    static constexpr int kCascade = 25;
    enum : int {
        IDC_INCOMING_LABEL = 1410,
        IDC_INCOMING = 1416,
        IDC_OUTGOING_LABEL = 1406,
        IDC_OUTGOING = 1404,
        IDC_TO_LABEL = 1401,
        IDC_TO_LIST = 1407,
        IDC_REMOVE = 1411,
        IDC_REMOVE_ALL = 1412,
        IDC_TO = 1409,
        IDC_TO_ALL = 1415,
        IDC_ACTIVE_LABEL = 1403,
        IDC_ACTIVE_LIST = 1413,
        IDC_SEND = 1408,
        IDC_CLOSE = 1417,
    };

    // For composing (the Users bar sets the recipients).
    CUserSendMsgDlg(std::shared_ptr<CServerConnectBind> link, CKvnClientMainframe* frame = nullptr,
                    QWidget* parent = nullptr);
    // For a message received over link from sender.
    CUserSendMsgDlg(std::shared_ptr<CServerConnectBind> link, CKvnClientMainframe* frame, const std::string& sender,
                    const std::string& text, const std::string& time, QWidget* parent = nullptr);

    // The link this window belongs to, as an identity (never called).
    const CCommHandler* GetLinkHandler() const { return m_link ? m_link->m_pHandler : nullptr; }
    void ForgetLink() { m_link.reset(); }

    // The distribution list emptied and refilled in order.
    void InitDistributionList(const std::vector<std::string>& recipients) { m_distribution = recipients; }
    const std::vector<std::string>& DistributionList() const { return m_distribution; }
    // Fills the boxes, positions the window and shows it.
    void Create();
    void OnInitDialog();

    // The buttons and commands.
    void OnSendButton();
    void OnDistributionListTo();
    void OnDistributionListToAll();
    void OnDistributionListRemove();
    void OnDistributionListRemoveAll();
    void OnSendMessageCopy();
    void OnSendMessageCut();
    void OnSendMessagePaste();
    void OnClose();
    void OnCancel() { OnClose(); }

    // The distribution list grouped by server (only beyond two entries);
    // false, the list unchanged, when an entry has no "@".
    static bool SortDistributionListByServer(std::vector<std::string>& list);
    // The parts of a recipient text; false without "@".
    static bool SplitRecipient(const std::string& recipient, std::string& userId, std::string& server,
                               std::string& suffix);
    // Type and location of a suffix; false when it is none of the known forms.
    static bool ExtractTypeLocation(const std::string& suffix, std::string& type, std::string& location);

    QPlainTextEdit* Outgoing() const { return m_pOutgoing; }
    QPlainTextEdit* Incoming() const { return m_pIncoming; }
    QListWidget* ToList() const { return m_pToList; }
    QListWidget* ActiveList() const { return m_pActiveList; }
    QPushButton* SendButton() const { return m_pSend; }

protected:
    void reject() override { OnCancel(); }
    void closeEvent(QCloseEvent* event) override;

    std::shared_ptr<CServerConnectBind> m_link;

private:
    void BuildControls();
    CKvnClientConfig* Config() const;
    void OnUpdateSendButton();
    void SetDialogPosition();
    static void FitExtent(QListWidget* box);
    bool ToBoxHolds(const QString& text) const;
    void AddToRecipient(const QString& text);
    // One request to the server of the recipients (user ids and suffixes
    // of the same length); false when nothing could be sent.
    bool PostSendMessageRequest(const std::string& server, const std::vector<std::string>& userIds,
                                const std::vector<std::string>& suffixes, const std::string& text);
    void Inform(const std::string& text);

    QPointer<CKvnClientMainframe> m_pMainframe;
    std::string m_strSender;
    std::string m_strReceived;
    std::string m_strTime;
    std::vector<std::string> m_distribution;
    bool m_bClosing = false;

    QPlainTextEdit* m_pIncoming = nullptr;
    QPlainTextEdit* m_pOutgoing = nullptr;
    QListWidget* m_pToList = nullptr;
    QListWidget* m_pActiveList = nullptr;
    QPushButton* m_pSend = nullptr;
};
