#pragma once
// The server sheet's dialogs of one user: "User Properties" (the user's
// identification, password, group and enabled state, with the bookkeeping
// of the groups' member lists on OK), "User Restrictions" (where and how the
// user may log on), "TCP/IP Restriction" (one allowed address) and "User
// Notification" (phone, pager and e-mail). Each edits a working copy that its
// opener fills before it runs and reads back only after OK.
//
// Passwords typed here are never logged.
#include "client/editor/kvn_property_sheet.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CUserInfo;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

// Whether a newly typed restriction names an IPv4 or IPv6 address or a host
// name; blanks anywhere refuse it.
bool IsValidRestrictionAddress(const std::string& text);

class CTcpipRestrictionDlg : public QDialog {
public:
    static constexpr int IDD = 184;
    static constexpr int IDC_IP_ADDRESS = 1351;
    static constexpr int kMaxAddress = 256;

    explicit CTcpipRestrictionDlg(QWidget* parent = nullptr);

    int DoModal();
    // Refuses an empty or malformed address with a message (dialog stays open).
    bool OnOK();
    QLineEdit* AddressEdit() const { return m_pAddress; }

    std::string m_strIpAddress;

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    QLineEdit* m_pAddress = nullptr;
};

class CUserNotificationDlg : public QDialog {
public:
    static constexpr int IDD = 149;
    static constexpr int IDC_PHONE = 1035;
    static constexpr int IDC_PAGER = 1036;
    static constexpr int IDC_EMAIL = 1037;
    static constexpr int kMaxText = 128;

    explicit CUserNotificationDlg(QWidget* parent = nullptr);

    int DoModal();
    bool OnOK();
    QLineEdit* PhoneEdit() const { return m_pPhone; }
    QLineEdit* PagerEdit() const { return m_pPager; }
    QLineEdit* EmailEdit() const { return m_pEmail; }

    std::string m_strPhone;
    std::string m_strPagerId;
    std::string m_strEmail;

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    QLineEdit* m_pPhone = nullptr;
    QLineEdit* m_pPager = nullptr;
    QLineEdit* m_pEmail = nullptr;
};

class CUserAccessDlg : public QDialog {
public:
    static constexpr int IDD = 148;
    static constexpr int IDC_LOCAL_ONLY = 1028;
    static constexpr int IDC_CALLBACK_PHONE = 1030;
    static constexpr int IDC_ADDRESSES = 1032;
    static constexpr int IDC_ADD = 1033;
    static constexpr int IDC_DELETE = 1034;
    static constexpr int IDC_IDLE_MODEM = 1036;
    static constexpr int IDC_IDLE_TCPIP = 1037;
    static constexpr int IDC_ANY_ADDRESS = 1343;
    static constexpr int IDC_LISTED_ADDRESSES = 1344;
    static constexpr int IDC_NO_CALLBACK = 1345;
    static constexpr int IDC_CALLBACK = 1346;
    static constexpr int kMaxPhone = 80;

    explicit CUserAccessDlg(QWidget* parent = nullptr);

    int DoModal();
    void OnInitDialog();
    // Greys the phone number and the address controls while local-only is
    // ticked; radios and time-outs stay usable.
    void UpdateControlState();
    void OnUseraccessAdd();
    void OnUseraccessDelete();
    // The saving exchange; false (message shown) keeps the dialog open.
    bool OnOK();

    QCheckBox* LocalOnlyBox() const { return m_pLocalOnly; }
    QLineEdit* CallbackPhoneEdit() const { return m_pPhone; }
    QLineEdit* IdleModemEdit() const { return m_pIdleModem; }
    QLineEdit* IdleTcpipEdit() const { return m_pIdleTcpip; }
    QRadioButton* NoCallbackRadio() const { return m_pNoCallback; }
    QRadioButton* CallbackRadio() const { return m_pCallback; }
    QRadioButton* AnyAddressRadio() const { return m_pAnyAddress; }
    QRadioButton* ListedAddressesRadio() const { return m_pListed; }
    QListWidget* AddressList() const { return m_pList; }
    QPushButton* AddButton() const { return m_pAdd; }
    QPushButton* DeleteButton() const { return m_pDelete; }

    int32_t m_nLocalOnly = 0;
    int32_t m_nIdleModemTimeout = 10;
    int32_t m_nIdleTcpipTimeout = 30;
    int32_t m_nCallbackRequired = 1;
    int32_t m_nIpRestricted = 0;
    std::string m_strCallbackPhone;
    std::vector<std::string> m_arrAddresses; // newest first

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    bool m_bInitDone = false;
    QCheckBox* m_pLocalOnly = nullptr;
    QLineEdit* m_pPhone = nullptr;
    QLineEdit* m_pIdleModem = nullptr;
    QLineEdit* m_pIdleTcpip = nullptr;
    QRadioButton* m_pNoCallback = nullptr;
    QRadioButton* m_pCallback = nullptr;
    QRadioButton* m_pAnyAddress = nullptr;
    QRadioButton* m_pListed = nullptr;
    QListWidget* m_pList = nullptr;
    QPushButton* m_pAdd = nullptr;
    QPushButton* m_pDelete = nullptr;
};

class CUserDlg : public QDialog {
public:
    static constexpr int IDD = 147;
    static constexpr int IDC_RESTRICTIONS = 1021;
    static constexpr int IDC_NOTIFICATION = 1022;
    static constexpr int IDC_USER_ID = 1023;
    static constexpr int IDC_LAST_NAME = 1024;
    static constexpr int IDC_FIRST_NAME = 1025;
    static constexpr int IDC_GROUP = 1027;
    static constexpr int IDC_PASSWORD = 1029;
    static constexpr int IDC_CONFIRM = 1031;
    static constexpr int IDC_ENABLED = 1367;
    static constexpr int IDC_WINDOWS = 1473;
    static constexpr int kMaxText = 32;
    static constexpr int kMaxGroup = 64;
    static constexpr int kModeAdd = 1;
    static constexpr int kModeEdit = 2;

    explicit CUserDlg(QWidget* parent = nullptr);
    ~CUserDlg() override;

    void SetMode(int mode) { m_nMode = mode; }
    void SetUser(const CUserInfo& user);
    void SetWindowsAuthentication(bool on) { m_bWindowsAuthentication = on; }
    bool GetUser(CUserInfo& user) const;
    int DoModal();

    void OnInitDialog();
    void OnEnabled();
    void OnWindows();
    void OnUserAccess();
    void OnUserNotification();
    // Checks, stores and moves the user between the groups' member lists;
    // false (message shown) keeps the dialog open with nothing changed.
    bool OnOK();

    QLineEdit* UserIdEdit() const { return m_pUserId; }
    QLineEdit* PasswordEdit() const { return m_pPassword; }
    QLineEdit* ConfirmEdit() const { return m_pConfirm; }
    QLineEdit* LastNameEdit() const { return m_pLastName; }
    QLineEdit* FirstNameEdit() const { return m_pFirstName; }
    QComboBox* GroupList() const { return m_pGroup; }
    QCheckBox* EnabledBox() const { return m_pEnabled; }
    QCheckBox* WindowsBox() const { return m_pWindows; }
    QPushButton* RestrictionsButton() const { return m_pRestrictions; }
    QPushButton* NotificationButton() const { return m_pNotification; }
    bool IsWindowsAuthentication() const { return m_bWindowsAuthentication; }

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    bool CheckFields();
    void MoveGroupMembership();
    void SetPasswordEditsEnabled(bool enabled);

    std::unique_ptr<CUserInfo> m_pUser;
    int m_nMode = kModeAdd;
    bool m_bWindowsAuthentication = false;
    int32_t m_nEnabled = 0;
    bool m_bInitDone = false;
    std::string m_strUserId;
    std::string m_strFirstName;
    std::string m_strLastName;
    std::string m_strPassword;
    std::string m_strConfirm;
    std::string m_strGroup;

    QLineEdit* m_pUserId = nullptr;
    QLineEdit* m_pPassword = nullptr;
    QLineEdit* m_pConfirm = nullptr;
    QLineEdit* m_pLastName = nullptr;
    QLineEdit* m_pFirstName = nullptr;
    QComboBox* m_pGroup = nullptr;
    QCheckBox* m_pEnabled = nullptr;
    QCheckBox* m_pWindows = nullptr;
    QPushButton* m_pRestrictions = nullptr;
    QPushButton* m_pNotification = nullptr;
};

// The text of the group list's first entry.
inline constexpr const char* kNoGroupText = "<none>";
