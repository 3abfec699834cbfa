#pragma once
// CClientMsgBoxes: the client's rule for message boxes. A box (a catalogue
// message, a script message) opens window-modal to its window without an
// event loop of its own, cascaded, and is deleted through
// CKvnMsgBox::DeleteMsgBox when it closes. One box is up at a time: the
// others wait in order and open as earlier ones close, so the operator
// always answers the box in front. A box can be ended by its message number
// or by its key (hAcp), also while it waits (it is then never shown).
//
// Main (GUI) thread only.
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class CKvnMsgBox;
class QWidget;

class CClientMsgBoxes {
public:
    static constexpr size_t kMaxOpen = 1;
    // Makes the box when its turn comes (its parent is the window given).
    using Factory = std::function<CKvnMsgBox*(QWidget* parent)>;

    explicit CClientMsgBoxes(QWidget* window);
    ~CClientMsgBoxes();
    CClientMsgBoxes(const CClientMsgBoxes&) = delete;
    CClientMsgBoxes& operator=(const CClientMsgBoxes&) = delete;

    // A catalogue box: template, number, hAcp and the parameter text (none
    // when null).
    void Show(int templateId, uint32_t number, uint32_t hAcp, const std::string* parameter);
    // Any box: number and key describe it while it waits.
    void Show(Factory make, uint32_t number, uint32_t key);

    // Every box showing number: waiting ones dropped, open ones ended.
    void EndByNumber(uint32_t number);
    // The box of a key (CKvnMsgBox::FindMsgBox): a waiting one is dropped
    // first, else the open one is ended. False when there is none.
    bool EndByKey(uint32_t key);
    // Drops the waiting boxes and deletes every box (the window closes).
    void DeleteAll();

    size_t OpenCount() const;
    size_t WaitingCount() const { return m_waiting.size(); }
    std::vector<CKvnMsgBox*> OpenBoxes() const;

private:
    struct Waiting {
        Factory make;
        uint32_t number;
        uint32_t key;
    };
    void OpenNext();
    void Open(Waiting& w);
    void Closed(CKvnMsgBox* box);

    QWidget* m_pWindow;
    std::deque<Waiting> m_waiting;
    struct Opened {
        QPointer<CKvnMsgBox> box;
        uint32_t number;
    };
    std::vector<Opened> m_open;
    bool m_bDeleting = false;
};
