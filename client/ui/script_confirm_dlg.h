#pragma once
// CScriptConfirmDlg: the modal question before a script operation (template
// 177). It shows the Scripts bar's current script and server and walks the
// bar's selected rows: "Yes" carries the operation out for the shown script
// (or shows why its state refuses it), "No" skips it; either then shows the
// next selected script or closes when none is left. "Yes to All" clears the
// bar's confirm flag and closes, so the bar carries on without asking; "No
// to All" closes with the flag still set, and the bar stops.
#include <QDialog>

class CRexDlg;
class QLabel;

class CScriptConfirmDlg : public QDialog {
public:
    static constexpr int IDD = 177;
    static constexpr int IDC_QUESTION = 1281;
    static constexpr int IDC_SERVER = 1282;
    static constexpr int IDC_SCRIPT = 1283;
    static constexpr int IDC_YES = 1277;
    static constexpr int IDC_YESALL = 1278;
    static constexpr int IDC_NO = 1279;
    static constexpr int IDC_NOALL = 2;

    explicit CScriptConfirmDlg(CRexDlg* bar, QWidget* parent = nullptr);

    void OnYes();
    void OnNo();
    void OnYesToAll();
    void OnNoToAll();

    QLabel* ScriptField() const { return m_pScript; }
    QLabel* ServerField() const { return m_pServer; }
    QLabel* QuestionField() const { return m_pQuestion; }

    // Escape and the close button: "No to All".
    void reject() override { OnNoToAll(); }

private:
    // The bar's current script and server, or the end of the dialog when
    // the walk has no row left.
    void ShowCurrentOrClose();

    CRexDlg* m_pBar;
    QLabel* m_pQuestion = nullptr;
    QLabel* m_pScript = nullptr;
    QLabel* m_pServer = nullptr;
};
