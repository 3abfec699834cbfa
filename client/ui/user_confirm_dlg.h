#pragma once
// CUserConfirmDlg: the modal "Confirm User Disconnect" question (template
// 195) the Users bar asks for each selected user: Yes sends the current
// user's disconnect and moves on to the next selected user (closing after
// the last), No moves on, Yes to All clears the bar's confirm flag and
// closes, No to All closes.
#include <QDialog>

class CUserControlDlg;
class QLabel;

class CUserConfirmDlg : public QDialog {
public:
    static constexpr int IDD = 195;
    enum : int {
        IDC_USER = 1397,
        IDC_QUESTION = 1398,
        IDC_SERVER = 1399,
        IDC_YES = 1396,
        IDC_NO = 1394,
        IDC_YES_TO_ALL = 1395,
        IDC_NO_TO_ALL = 1414,
    };

    CUserConfirmDlg(CUserControlDlg* bar, QWidget* parent = nullptr);

    void OnYes();
    void OnNo();
    void OnYesToAll();
    void OnNoToAll() { reject(); }

    QString UserText() const;
    QString ServerText() const;

private:
    // Shows the bar's current user, or closes when none is left.
    void ShowCurrentOrClose();

    CUserControlDlg* m_pBar;
    QLabel* m_pUser = nullptr;
    QLabel* m_pServer = nullptr;
    QLabel* m_pQuestion = nullptr;
};
