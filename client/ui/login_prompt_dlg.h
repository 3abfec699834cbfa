#pragma once
// CLoginPromptDlg and CNewPswConfirmDlg: the modeless logon prompt the main
// window opens for a server that accepted a connection, and the confirmation
// of a new password it opens in turn. Both send their logon request over the
// server's link, end themselves after a time-out without input, and
// disconnect the server when cancelled. The password edits echo nothing and
// no password is logged.
//
// Main (GUI) thread only.
#include <QDialog>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

class CKvnClientMainframe;
class CNewPswConfirmDlg;
class QLabel;
class QLineEdit;
struct CServerConnectBind;

// Both dialogs' cascade: the last placed rectangle and the screen size.
struct CDialogCascade {
    QRect last;
    QSize screen;
    bool measured = false;
};

class CLoginPromptDlg : public QDialog {
public:
    static constexpr int IDD = 175;
    static constexpr int IDC_GREETING = 1232;
    static constexpr int IDC_USERID = 1235;
    static constexpr int IDC_PASSWORD = 1236;
    static constexpr int IDC_NEWPASSWORD = 1478;
    static constexpr int kMaxText = 24;
    static constexpr int kMaxGreeting = 1024;
    static constexpr int kLogonLimit = 3;
    static constexpr int kTimeoutSeconds = 120;
    static constexpr int TIMER_FIRST = 500;
    static constexpr int TIMER_RESTARTED = 501;

    // hAcp: the logon binding's; link: the server's link; acpVersion and
    // greeting from the connect response.
    CLoginPromptDlg(CKvnClientMainframe* frame, uint32_t hAcp, std::shared_ptr<CServerConnectBind> link,
                    std::string serverName, uint32_t acpVersion, std::string greeting);
    ~CLoginPromptDlg() override;

    bool OnInitDialog();
    void OnOK();
    void OnCancel();
    void OnTimer(int id);
    void OnKeyin();

    void SetServerCommHandler(std::shared_ptr<CServerConnectBind> link);
    const std::shared_ptr<CServerConnectBind>& GetServerCommHandler() const { return m_link; }
    void DestroyDialog();
    bool SetDialogPosition();

    const std::string& GetServerName() const { return m_strServerName; }
    uint32_t GetHAcp() const { return m_hAcp; }
    void ClearHAcp() { m_hAcp = 0; }
    const std::string& GetGreeting() const { return m_strGreeting; }
    int GetLogonCount() const { return m_nLogonCount; }
    int GetLogonLimit() const { return m_nLogonLimit; }
    int GetTimerId() const { return m_nTimerId; }
    QTimer& TimeoutTimer() { return m_timer; }
    CNewPswConfirmDlg* ConfirmDialog() const { return m_pConfirm; }

    // The time-out's length in milliseconds for every new prompt and
    // confirmation (tests shorten it); 0 restores the 120 seconds.
    static void SetTimeoutMs(int ms);
    static int TimeoutMs();
    static CDialogCascade& Cascade();

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

private:
    void StartTimer(int id);
    void StopTimer();

    CKvnClientMainframe* m_pFrame;
    uint32_t m_hAcp;
    std::shared_ptr<CServerConnectBind> m_link;
    std::string m_strServerName;
    uint32_t m_nAcpVersion;
    std::string m_strGreeting;
    int m_nLogonLimit = kLogonLimit;
    int m_nLogonCount = 0;
    int m_nTimerId = 0;
    bool m_bInitDone = false;
    QTimer m_timer;
    QLineEdit* m_pUserId = nullptr;
    QLineEdit* m_pPassword = nullptr;
    QLineEdit* m_pNewPassword = nullptr;
    QPointer<CNewPswConfirmDlg> m_pConfirm;
};

class CNewPswConfirmDlg : public QDialog {
public:
    static constexpr int IDD = 208;
    static constexpr int IDC_USERID = 1480;
    static constexpr int IDC_OLDPASSWORD = 1479;
    static constexpr int IDC_NEWPASSWORD = 1474;
    static constexpr int IDC_CONFIRM = 1478;
    static constexpr int IDC_TEXT = 1476;

    CNewPswConfirmDlg(CKvnClientMainframe* frame, uint32_t hAcp, std::shared_ptr<CServerConnectBind> link,
                      std::string serverName, const std::string& userId, const std::string& password,
                      const std::string& newPassword);
    ~CNewPswConfirmDlg() override;

    bool OnInitDialog();
    void OnOK();
    void OnCancel();
    void OnTimer(int id);
    void OnKeyin();
    bool SetDialogPosition();

    QLabel* Text() const { return m_pText; }
    int GetCount() const { return m_nCount; }
    QTimer& TimeoutTimer() { return m_timer; }
    static CDialogCascade& Cascade();

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

private:
    void Refuse(const char* text);

    CKvnClientMainframe* m_pFrame;
    uint32_t m_hAcp;
    std::shared_ptr<CServerConnectBind> m_link;
    std::string m_strServerName;
    int m_nLimit = CLoginPromptDlg::kLogonLimit;
    int m_nCount = 0;
    int m_nTimerId = 0;
    bool m_bInitDone = false;
    QTimer m_timer;
    QLineEdit* m_pUserId = nullptr;
    QLineEdit* m_pOldPassword = nullptr;
    QLineEdit* m_pNewPassword = nullptr;
    QLineEdit* m_pConfirm = nullptr;
    QLabel* m_pText = nullptr;
};

// Places a dialog of the cascade: centred when the main window holds one
// logon prompt (or none is remembered), else 25 pixels right of and below
// the last one, centred again when that would leave the screen.
bool PlaceInCascade(QWidget* dialog, CDialogCascade& cascade, const CKvnClientMainframe* frame);
