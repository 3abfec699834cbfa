#pragma once
// CKvnThread: the base of every thread of the server and the client. A thread
// with a message loop to which other threads post ACP messages; each message
// is handed to the handler that the thread's class (or a base class) lists
// for its number in its message map, a table of {id, handler}.
//
//   class CFooThread : public CKvnThread {
//       KVN_DECLARE_THREAD_CLASS(CFooThread)
//       KVN_DECLARE_MESSAGE_MAP()
//       bool InitInstance() override { return true; }
//       void OnInitSystem(uintptr_t wParam, intptr_t lParam);
//   };
//   // foo_thread.cpp
//   KVN_IMPLEMENT_THREAD_CLASS(CFooThread)
//   static const AcpMessageEntry s_fooMap[] = {
//       KVN_ON_MESSAGE(ACP_FOO_INITSYSTEM, CFooThread, OnInitSystem),
//   };
//   KVN_IMPLEMENT_MESSAGE_MAP(CFooThread, CKvnThread, s_fooMap)
//
// Threads are created suspended (CreateThread), given their owner, then
// resumed (ResumeThread). By default a thread object deletes itself when its
// thread ends; whoever must wait for the end keeps GetQueueHandle().
#include "basui/acp_typed.h"
#include "log/log_context.h"
#include "platform/message_thread.h"

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

class CKvnThread;

// One entry of a message map.
struct AcpMessageEntry {
    uint32_t id;
    void (*handler)(CKvnThread& thread, uintptr_t wParam, intptr_t lParam);
};

// A class's message map: its own entries and the map of its base class.
struct AcpMessageMap {
    const AcpMessageMap* base;
    std::span<const AcpMessageEntry> entries;
};

template <class T, void (T::*Method)(uintptr_t, intptr_t), uint32_t Id>
void AcpMessageThunk(CKvnThread& thread, uintptr_t wParam, intptr_t lParam)
{
    static_assert(!AcpContracted<T, Id>, "a message with a contract at this thread takes KVN_ON_TYPED_MESSAGE");
    (static_cast<T&>(thread).*Method)(wParam, lParam);
}

// The handler of a message with a contract (basui/acp_typed.h) at class T:
// its parameters must be the contract's.
template <class T, auto Method, uint32_t Id>
void AcpTypedThunk(CKvnThread& thread, uintptr_t wParam, intptr_t lParam)
{
    using C = AcpContract<T, Id>;
    static_assert(std::is_same_v<decltype(Method), void (T::*)(typename C::WParam, typename C::LParam)>,
                  "the handler's parameters are not the message's contract");
    (static_cast<T&>(thread).*Method)(acp_typed::FromWord<typename C::WParam>(wParam),
                                      acp_typed::FromWord<typename C::LParam>(static_cast<uintptr_t>(lParam)));
}

#define KVN_ON_MESSAGE(id, Class, Method) \
    AcpMessageEntry { (id), &AcpMessageThunk<Class, &Class::Method, (id)> }

#define KVN_ON_TYPED_MESSAGE(id, Class, Method) \
    AcpMessageEntry { (id), &AcpTypedThunk<Class, &Class::Method, (id)> }

#define KVN_DECLARE_MESSAGE_MAP()                                   \
public:                                                             \
    static const AcpMessageMap* GetThisMessageMap();                \
    const AcpMessageMap* GetMessageMap() const override             \
    {                                                               \
        return GetThisMessageMap();                                 \
    }

#define KVN_IMPLEMENT_MESSAGE_MAP(Class, Base, table)                            \
    const AcpMessageMap* Class::GetThisMessageMap()                              \
    {                                                                            \
        static const AcpMessageMap map{Base::GetThisMessageMap(), std::span(table)}; \
        return &map;                                                             \
    }

// A thread class that can be created by its record (what a manager's Enable
// is given).
struct CKvnThreadClass {
    const char* m_lpszClassName;
    CKvnThread* (*m_pfnCreateObject)();
    CKvnThread* CreateObject() const { return m_pfnCreateObject(); }
};

#define KVN_DECLARE_THREAD_CLASS(Class) \
public:                                 \
    static const CKvnThreadClass& ThreadClass();

#define KVN_IMPLEMENT_THREAD_CLASS(Class)                                           \
    const CKvnThreadClass& Class::ThreadClass()                                     \
    {                                                                               \
        static const CKvnThreadClass record{#Class, []() -> CKvnThread* { return new Class; }}; \
        return record;                                                              \
    }

// The program's ACP name table: the name of a message id, or null (or an
// empty text) when it has none. Set once before any thread posts.
using AcpNameLookup = const char* (*)(uint32_t id);

class CKvnThread : public kvn::MessageThread {
    KVN_DECLARE_THREAD_CLASS(CKvnThread)

public:
    CKvnThread();
    explicit CKvnThread(kvn::Clock* clock);
    ~CKvnThread() override;

    // Starts the thread (suspended unless told otherwise); false when it
    // cannot be made.
    bool CreateThread(bool suspended = true);
    // Return the previous suspend count, or -1 on failure. Suspension is
    // cooperative: the thread stops before its next message.
    int ResumeThread() { return resume(); }
    int SuspendThread() { return suspend(); }
    kvn::ThreadId GetThreadId() const { return threadId(); }
    std::shared_ptr<kvn::MessageQueue> GetQueueHandle() const { return queueHandle(); }

    // Posts an ACP message to this thread and traces it by name. False when
    // the thread has ended: the caller still owns what lParam points to.
    bool PostAcpMessage(uint32_t id, uintptr_t wParam, intptr_t lParam);
    // A message packed by its contract (basui/acp_typed.h) for this thread's
    // class.
    template <class Receiver>
    bool PostAcpMessage(const AcpTypedMessage<Receiver>& message)
    {
        static_assert(std::is_base_of_v<CKvnThread, Receiver>, "a typed message goes to a thread of its receiver class");
        return PostAcpMessage(message.Id(), message.WParam(), message.LParam());
    }

    // The line of a route that refused the untyped post of an id with a
    // contract at its receiver; returns true (refused).
    static bool LogUntypedPostRefused(uint32_t id);

    static void SetAcpNameLookup(AcpNameLookup lookup);
    // The name of a message id for log lines, or null.
    static const char* AcpMessageName(uint32_t id);

    static const AcpMessageMap* GetThisMessageMap();
    virtual const AcpMessageMap* GetMessageMap() const { return GetThisMessageMap(); }

    // The client connection this thread serves alone, for its whole run: its
    // lines count as that connection's (log/log_context.h). Set before
    // CreateThread.
    void SetLogConnection(std::shared_ptr<const kvn::LogConnection> connection)
    {
        m_logConnection = std::move(connection);
    }

protected:
    // The thread's start: true runs its message loop, false ends it at once.
    // The default ends the thread; a class deriving directly must replace it.
    virtual bool InitInstance();
    // The thread's end; returns its exit code (by default the quit code).
    virtual int ExitInstance();
    // A message still queued when the thread ended. The default logs it; a
    // thread that receives heap objects replaces it and frees them.
    virtual void ReleaseQueuedMessage(const kvn::Message& msg);
    // Each message taken from the queue. The default hands it to its
    // handler in the message map (DispatchToMap); a thread that keeps
    // account of what waits in its queue replaces it and calls that.
    virtual void DispatchMessage(const kvn::Message& msg) { DispatchToMap(msg); }
    void DispatchToMap(const kvn::Message& msg);

private:
    bool onStart() final;
    int onEnd() final { return ExitInstance(); }
    void dispatch(const kvn::Message& msg) final;
    void releaseQueued(const kvn::Message& msg) final { ReleaseQueuedMessage(msg); }

    std::shared_ptr<const kvn::LogConnection> m_logConnection; // written before the thread starts
};

// A thread posts its end notice from its ExitInstance; its last log lines,
// the release of what is still queued for it and the deletion of its object
// follow. Whoever frees what such a thread may still touch (its device, or
// at a stop everything down to the log) waits here, on the queue handle it
// kept, until the thread is gone: false, logged, when it is not gone within
// a bound, which no thread that has posted its notice should reach.
bool WaitForThreadGone(const std::shared_ptr<kvn::MessageQueue>& queue, const char* what);

// Posts a packed message to a queue handle of a thread of its receiver
// class (what a poster keeps of a thread that may end first).
template <class Receiver>
bool PostPacked(kvn::MessageQueue& queue, const AcpTypedMessage<Receiver>& message)
{
    return queue.post(message.Id(), message.WParam(), message.LParam());
}
