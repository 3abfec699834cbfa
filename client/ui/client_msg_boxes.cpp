/*
 * Turns requests for message boxes into a queue and shows them as places come free. Both Show
 * overloads end in m_waiting, and OpenNext moves requests from the front of that queue to Open,
 * which runs the factory, records the box in m_open and shows it. A box's finished signal leads to
 * Closed, which frees its place at once and posts a queued call that deletes the box and runs
 * OpenNext again. The factory runs only in Open, so a request dropped while it waits never creates
 * a widget.
 */
#include "client/ui/client_msg_boxes.h"

#include "basui/ui/kvn_msg_box.h"
#include "log/trace.h"

#include <QWidget>

#include <algorithm>

CClientMsgBoxes::CClientMsgBoxes(QWidget* window)
    : m_pWindow(window)
{
}

CClientMsgBoxes::~CClientMsgBoxes()
{
    DeleteAll();
}

void CClientMsgBoxes::Show(int templateId, uint32_t number, uint32_t hAcp, const std::string* parameter)
{
    const bool hasParameter = parameter != nullptr;
    // The text is copied into the factory because the box may be made long after the caller's
    // string has gone.
    std::string text = hasParameter ? *parameter : std::string();
    Show(
        [templateId, number, hAcp, hasParameter, text](QWidget* parent) {
            return hasParameter ? new CKvnMsgBox(templateId, number, hAcp, text.c_str(), parent)
                                : new CKvnMsgBox(templateId, number, hAcp, parent);
        },
        number, hAcp);
}

void CClientMsgBoxes::Show(Factory make, uint32_t number, uint32_t key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMsgBoxes::Show");
    m_waiting.push_back({std::move(make), number, key});
    if (OpenCount() >= kMaxOpen)
        KVN_LOG(LOG_STATE, "Message box %d waits; %d waiting.", static_cast<int>(number),
                static_cast<int>(m_waiting.size()));
    OpenNext();
}

size_t CClientMsgBoxes::OpenCount() const
{
    return static_cast<size_t>(
        std::count_if(m_open.begin(), m_open.end(), [](const Opened& o) { return !o.box.isNull(); }));
}

std::vector<CKvnMsgBox*> CClientMsgBoxes::OpenBoxes() const
{
    std::vector<CKvnMsgBox*> boxes;
    for (const Opened& o : m_open)
        if (o.box)
            boxes.push_back(o.box.data());
    return boxes;
}

void CClientMsgBoxes::OpenNext()
{
    // A box deleted without passing through Closed leaves a null pointer here; such entries go
    // first, so that the size compared below counts live boxes only.
    m_open.erase(std::remove_if(m_open.begin(), m_open.end(), [](const Opened& o) { return o.box.isNull(); }),
                 m_open.end());
    while (!m_bDeleting && m_open.size() < kMaxOpen && !m_waiting.empty()) {
        Waiting w = std::move(m_waiting.front());
        // The request leaves the queue before it is opened, so one whose factory yields null is
        // dropped and the loop goes on to the next.
        m_waiting.pop_front();
        Open(w);
    }
}

void CClientMsgBoxes::Open(Waiting& w)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMsgBoxes::Open");
    CKvnMsgBox* box = w.make ? w.make(m_pWindow) : nullptr;
    if (!box) {
        KVN_LOG(LOG_ERROR, "Unable to create message box dialog.");
        return;
    }
    m_open.push_back({box, w.number});
    QObject::connect(box, &QDialog::finished, m_pWindow, [this, box] { Closed(box); });
    box->Open();
}

void CClientMsgBoxes::Closed(CKvnMsgBox* box)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMsgBoxes::Closed");
    m_open.erase(std::remove_if(m_open.begin(), m_open.end(),
                                [box](const Opened& o) { return o.box.isNull() || o.box.data() == box; }),
                 m_open.end());
    if (m_bDeleting)
        return;
    // The box goes once its finished signal has returned; the next one
    // opens in its place.
    QPointer<CKvnMsgBox> doomed(box);
    QMetaObject::invokeMethod(
        m_pWindow,
        [this, doomed] {
            // Null when the box was deleted before this queued call ran; the next box still opens.
            if (doomed)
                CKvnMsgBox::DeleteMsgBox(doomed.data());
            OpenNext();
        },
        Qt::QueuedConnection);
}

void CClientMsgBoxes::EndByNumber(uint32_t number)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMsgBoxes::EndByNumber");
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [number](const Waiting& w) { return w.number == number; }),
                    m_waiting.end());
    // Collected first, because ending a box can lead to Closed, which erases from m_open and would
    // invalidate a loop over it.
    std::vector<CKvnMsgBox*> doomed;
    for (const Opened& o : m_open)
        if (o.box && o.number == number)
            doomed.push_back(o.box.data());
    for (CKvnMsgBox* box : doomed) {
        if (box->isVisible())
            CKvnMsgBox::CancelMsgBox(box);
        else
            CKvnMsgBox::DeleteMsgBox(box);
    }
}

bool CClientMsgBoxes::EndByKey(uint32_t key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMsgBoxes::EndByKey");
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (it->key == key) {
            m_waiting.erase(it);
            return true;
        }
    }
    CKvnMsgBox* box = CKvnMsgBox::FindMsgBox(key);
    if (!box)
        return false;
    if (box->isVisible())
        CKvnMsgBox::CancelMsgBox(box);
    else
        CKvnMsgBox::DeleteMsgBox(box);
    return true;
}

void CClientMsgBoxes::DeleteAll()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMsgBoxes::DeleteAll");
    // While this is set, Closed posts nothing and OpenNext opens nothing, so deleting one box
    // cannot bring up another.
    m_bDeleting = true;
    m_waiting.clear();
    for (CKvnMsgBox* box : OpenBoxes())
        CKvnMsgBox::DeleteMsgBox(box);
    m_open.clear();
    m_bDeleting = false;
}
