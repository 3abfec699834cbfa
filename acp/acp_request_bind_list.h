#pragma once
// CAcpRequestBindList: the requests sent out whose answers come back later on
// another thread, so that an answer reaches whoever asked. The user manager
// keeps one binding per script prompt and routes the users' answers by the
// request handle. Every member holds the list's lock; the list owns its
// bindings.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

// The user object a request went to; the list only compares its address.
class CUser;
class CCommHandler;

class CAcpRequestBind {
public:
    uint32_t msgid = 0;     // ACP_REQUEST_KVNPROMPT for script prompts
    uint16_t hRequest = 0;  // high half of the request's hAcp
    uint16_t hSession = 0;  // low half of the request's hAcp
    uint32_t threadId = 0;  // the requester's thread, where the answer goes
    CUser* target = nullptr;
    // The request went to several users; the binding names only the first
    // of them.
    bool broadcast = false;

    // The client's fields. key: the main window's key of the attempt;
    // object: a connect binding's server descriptor, a console binding's
    // session descriptor (compared by address only); linkHandler: the server
    // link serving the request; state: 1 created, 2 connected. Threads other
    // than the list owner's write them only through
    // CAcpRequestBindList::UpdateRequest, under the list's lock.
    uint32_t key = 0;
    void* object = nullptr;
    CCommHandler* linkHandler = nullptr;
    uint32_t state = 1;
};

class CAcpRequestBindList {
public:
    // Selectors of FindRequest.
    enum : uint32_t {
        BY_MSGID = 1,
        BY_HREQUEST = 2,
        BY_HSESSION = 4,
        BY_THREAD = 32,
        BY_TARGET = 64,
    };

    CAcpRequestBindList() = default;
    ~CAcpRequestBindList();
    CAcpRequestBindList(const CAcpRequestBindList&) = delete;
    CAcpRequestBindList& operator=(const CAcpRequestBindList&) = delete;

    bool AddRequest(std::unique_ptr<CAcpRequestBind> bind);
    // The first binding whose field chosen by selector equals key (a target
    // compares by its address); null for any other selector. The binding
    // stays owned by the list: use it only while no other thread may delete
    // it, or take it with TakeRequest.
    CAcpRequestBind* FindRequest(uint32_t selector, uintptr_t key);
    CAcpRequestBind* FindRequest(uint16_t hRequest);
    // The client's two searches (acp_client.cpp): the first binding whose
    // message id and key match, or whose message id and object match.
    CAcpRequestBind* FindRequestByKey(uint32_t msgid, uint32_t key);
    CAcpRequestBind* FindRequestByObject(uint32_t msgid, const void* object);
    // Runs update on bind under the list's lock; false (update not run) when
    // bind is no longer in the list, so a caller on another thread never
    // writes a binding the owner has deleted.
    template <class F>
    bool UpdateRequest(CAcpRequestBind* bind, F&& update)
    {
        std::lock_guard lock(m_lock);
        for (const auto& b : m_binds) {
            if (b.get() == bind) {
                update(*b);
                return true;
            }
        }
        return false;
    }
    // Removes every binding for which pred holds and gives them back.
    template <class P>
    std::vector<std::unique_ptr<CAcpRequestBind>> TakeRequests(P&& pred)
    {
        std::vector<std::unique_ptr<CAcpRequestBind>> taken;
        std::lock_guard lock(m_lock);
        for (auto it = m_binds.begin(); it != m_binds.end();) {
            if (pred(static_cast<const CAcpRequestBind&>(**it))) {
                taken.push_back(std::move(*it));
                it = m_binds.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }
    // Finds the first binding with hRequest and removes it in one step, so
    // that of two answers to one request only the first gets it; null when
    // there is none.
    std::unique_ptr<CAcpRequestBind> TakeRequest(uint16_t hRequest);
    // Removes and deletes bind; false when it is not in the list.
    bool DeleteRequest(CAcpRequestBind* bind);
    // Deletes every binding.
    void DeleteRequest();
    // A user leaves: no binding keeps a pointer to it. A binding of a request
    // sent to that user alone is removed and given back (its requester is
    // told nobody answers); a broadcast binding forgets the user and stays
    // for the other receivers' answers.
    std::vector<std::unique_ptr<CAcpRequestBind>> RemoveTarget(const CUser* target);

    size_t GetCount();

private:
    std::mutex m_lock;
    std::list<std::unique_ptr<CAcpRequestBind>> m_binds;
};
