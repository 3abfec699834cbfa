#pragma once
// CRexxPromptDlg: the modeless question a script on a server puts to the
// operator (template 164). It shows the question, the script and the
// server, takes an answer of at most 240 characters and sends exactly one
// answer back over the link the question came on: OK (code 0 with the
// text), Cancel (code 1, no text) or the time-out (code 2 with the text
// typed so far). Every change of the answer restarts the time-out; a
// time-out of 0 or less waits without limit.
//
// The dialog holds its link through the server's connect binding: once the
// link has ended a post is refused and nothing is sent. The main window
// destroys the prompts of a link that ends, without an answer.
//
// The answer is never written to a log. Main (GUI) thread only.
#include "client/server_descriptor.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CAcpPromptRequest;
class CKvnClientMainframe;
class QLabel;
class QLineEdit;

class CRexxPromptDlg : public QDialog {
public:
    static constexpr int IDD = 164;
    static constexpr int IDC_QUESTION = 1165;
    static constexpr int IDC_ANSWER = 1166;
    static constexpr int IDC_SCRIPT = 1167;
    static constexpr int IDC_SERVER = 1168;
    static constexpr int TIMER_PROMPT = 500;
    static constexpr size_t kMaxQuestion = 255;
    static constexpr int kMaxAnswer = 240;
    static constexpr size_t kMaxScript = 255;
    static constexpr size_t kMaxServer = 40;
    static constexpr size_t kUserIdWidth = 24;
    static constexpr const char* kCaption = "KVN_PROMPT Input Request";
    static constexpr const char* kCaptionFor = "KVN_PROMPT Input Request for ";

    // The time-out's timer: started with an interval, stopped, and calling
    // the dialog's OnTimer when the interval has passed. Tests install one
    // that they move forward themselves.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void Start(int64_t intervalMs) = 0;
        virtual void Stop() = 0;
        virtual bool IsRunning() const = 0;
    };
    using TimerFactory = std::function<std::unique_ptr<Timer>(std::function<void()> fire)>;
    // Null restores the Qt timer.
    static void SetTimerFactory(TimerFactory factory);

    // Takes the fields of the question; the request stays the caller's.
    CRexxPromptDlg(const CAcpPromptRequest& request, std::shared_ptr<CServerConnectBind> link,
                   const std::string& serverName, CKvnClientMainframe* mainWindow, QWidget* parent = nullptr);
    ~CRexxPromptDlg() override;

    // Caption and time-out (the dialog's initialisation), then shown.
    bool Create();

    void OnOK();
    void OnCancel();
    void OnTimer(int id);
    // Every change of the answer box.
    void OnRexxKeyin();

    // The link this prompt belongs to, as an identity (never called).
    const CCommHandler* GetLinkHandler() const { return m_link ? m_link->m_pHandler : nullptr; }
    // The main window takes the prompt off its list: no answer can go any more.
    void ForgetLink() { m_link.reset(); }
    // Gone without an answer (its link ended): the window closes quietly.
    void Abandon();

    uint32_t GetHAcp() const { return m_hAcp; }
    int32_t GetTimeout() const { return m_nTimeout; }
    bool IsOperatorPrompt() const { return m_nOperator != 0; }
    const std::string& GetUserId() const { return m_strUserId; }
    const std::string& GetQuestion() const { return m_strQuestion; }
    const std::string& GetScriptName() const { return m_strScriptName; }
    const std::string& GetServerName() const { return m_strServerName; }
    bool IsTimerRunning() const { return m_pTimer && m_pTimer->IsRunning(); }
    bool HasAnswered() const { return m_bEnded; }
    QLineEdit* AnswerEdit() const { return m_pAnswer; }

protected:
    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

private:
    void BuildControls();
    void StartTimer();
    void StopTimer();
    // Sends the one answer (nothing once ended) and ends the dialog.
    void End(uint32_t code, const std::string& text);

    std::shared_ptr<CServerConnectBind> m_link;
    CKvnClientMainframe* m_pMainWindow;
    uint32_t m_nOperator = 0;
    uint32_t m_hAcp = 0;
    int32_t m_nTimeout = 0;
    std::string m_strUserId;
    std::string m_strAnswer;
    std::string m_strQuestion;
    std::string m_strScriptName;
    std::string m_strServerName;
    bool m_bEnded = false;
    std::unique_ptr<Timer> m_pTimer;
    QLabel* m_pQuestion = nullptr;
    QLineEdit* m_pAnswer = nullptr;
    QLabel* m_pScript = nullptr;
    QLabel* m_pServer = nullptr;
};
