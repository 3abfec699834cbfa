#pragma once
// CKvnMsgBox: the box in which a program shows one catalogue message to the
// operator. Boxes run modally on the GUI thread and nest: a message that
// arrives while a box is open opens its own box, 25 pixels right of and below
// the last one. Every box is on a class-wide list until DeleteMsgBox; the
// expiry check ends boxes older than 14 seconds.
#include <QDialog>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class QLabel;

class CKvnMsgBox : public QDialog {
public:
    enum : int {
        IDD_KVN_ERROR = 306,
        IDD_KVN_WARNING = 307,
        IDD_KVN_SUCCESS = 308,
        IDD_KVN_PRIORITY = 309,
    };
    enum : uint32_t { kNoSession = 4095, kDefaultMessage = 2700 };
    static constexpr int kCascadeStep = 25;
    static constexpr std::time_t kExpirySeconds = 14;
    static constexpr size_t kMaxText = 255;

    CKvnMsgBox(int templateId, uint32_t messageId, uint32_t hAcp, QWidget* parent = nullptr);
    CKvnMsgBox(int templateId, uint32_t messageId, uint32_t hAcp, const char* argument, QWidget* parent = nullptr);
    // A box without a catalogue message (number 0): it shows text as it is,
    // cut to 255 characters, and FindMsgBox finds it by key (an hAcp).
    CKvnMsgBox(int templateId, const std::string& text, uint32_t key, QWidget* parent = nullptr);
    ~CKvnMsgBox() override;

    // Fills and places the box (done by DoModal before the box shows).
    bool OnInitDialog();
    // Runs the box modally; returns when the operator presses OK or the box
    // is cancelled.
    int DoModal();
    // Fills and places the box (OnInitDialog), then opens it window-modal to
    // its parent without an event loop of its own: the call returns at once
    // and the dialog's finished signal tells when it closed.
    void Open();
    void OnOK();
    virtual void SetPosition();

    // End the dialog of one box, or of every box that has a window.
    static void CancelMsgBox(CKvnMsgBox* box = nullptr);
    // Take one box, or every box, off the list and delete it.
    static void DeleteMsgBox(CKvnMsgBox* box = nullptr);
    // Ends every box created more than 14 seconds ago that has a window.
    static void CancelExpiredMsgBoxes();
    static size_t GetMsgBoxCount();
    // The first box on the list whose key equals key, or null. A catalogue
    // box's key is its hAcp as given.
    static CKvnMsgBox* FindMsgBox(uint32_t key);

    // Where the catalogue texts come from (number -> text); false when the
    // number has none. The time source for the creation and expiry checks.
    using StringLookup = std::function<bool(uint32_t number, std::string& text)>;
    static void SetStringLookup(StringLookup lookup);
    static void SetClock(std::function<std::time_t()> clock);

    uint32_t GetMessageId() const { return m_nMessageId; }
    uint32_t GetSession() const { return m_nSession; }
    std::time_t GetCreationTime() const { return m_tCreated; }
    bool IsActive() const { return m_bActive; }
    int GetTemplateId() const { return m_nTemplateId; }
    // The text the box shows once initialised.
    std::string GetText() const { return m_strText; }
    uint32_t GetKey() const { return m_nKey; }
    // The background: 1 own, 2 red, 3 green, 4 yellow.
    void SetKind(int kind) { m_nColourKind = kind; }
    int m_nColourKind = 1; // 1 own background, 2 red, 3 green, 4 yellow

protected:
    // The icon beside the text (boxes of other kinds show their own).
    QLabel* IconLabel() const { return m_pIcon; }
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    void Build();
    // Keeps the placed centre once the box has its shown size (its texts
    // may lay out wider than when it was placed).
    void Recentre();
    QPoint m_placeCentre;
    bool m_bPlaced = false;

    int m_nTemplateId;
    uint32_t m_nMessageId;
    uint32_t m_nSession;
    uint32_t m_nKey;
    bool m_bPlainText = false; // shows m_strText, no catalogue lookup
    std::string m_strArgument; // at most 255 characters
    bool m_bHasArgument = false;
    std::time_t m_tCreated;
    bool m_bActive = true;
    bool m_bInitialised = false;
    std::string m_strText;
    QLabel* m_pIcon = nullptr;
    QLabel* m_pText = nullptr;
};
