#pragma once
// Test helpers of the trap tests: a session whose screen is filled from text
// lines, its trap handler on a clock the test moves, a requestor queue that
// collects the firings, and request builders.
#include "acp/acp_ids.h"
#include "host/emul.h"
#include "host/emul_test_support.h"
#include "platform/fake/manual_clock.h"
#include "platform/message_queue.h"
#include "platform/thread_id.h"
#include "trap/trap.h"
#include "trap/trap_handler.h"
#include "trap/trap_history.h"
#include "trap/trap_request.h"
#include "trap/trap_scanner.h"
#include "trap/trap_scanner_thread.h"
#include "basui/base_mgr.h"

#include <memory>
#include <string>
#include <vector>

namespace traptest {

// A firing as the requestor received it (texts narrowed to bytes).
struct Fired {
    int32_t hTrap;
    int32_t nFired;
    std::string text;
    std::u16string wide;
};

inline std::u16string Widen(const std::string& text)
{
    std::u16string out;
    for (unsigned char ch : text)
        out.push_back(ch);
    return out;
}

inline std::string Narrow(const char16_t* text)
{
    std::string out;
    for (size_t i = 0; text && text[i]; ++i)
        out.push_back(static_cast<char>(text[i] & 0xFF));
    return out;
}

// A request of the type with trigger text 1 (empty: none).
inline std::unique_ptr<CTrapRequest> Request(int32_t type, const std::string& text1 = {})
{
    auto request = std::make_unique<CTrapRequest>();
    request->m_fType = type;
    if (!text1.empty())
        request->m_wcTriggerText1 = MakeWideText(Widen(text1));
    return request;
}

// Fills a session's screen: rows of `columns` cells from the lines (blank
// elsewhere), plus the status row the scanner never reads.
inline void Show(CEmul& session, const std::vector<std::string>& lines, int rows = 24, int columns = 80)
{
    const int cells = rows * columns + LINE_LEN;
    session.m_nColCount = columns;
    session.m_nRowCount = rows + 1;
    session.m_nCells = cells;
    // Fresh arrays of the exact size, so a read past the cells is one past
    // the allocation (the sanitizer sees it).
    session.m_arrCells = std::vector<uint32_t>(static_cast<size_t>(cells), 0x20);
    session.m_arrPrevCells = std::vector<uint32_t>(static_cast<size_t>(cells), 0);
    for (size_t row = 0; row < lines.size() && static_cast<int>(row) < rows; ++row) {
        const std::string& line = lines[row];
        for (size_t col = 0; col < line.size() && static_cast<int>(col) < columns; ++col)
            session.m_arrCells[row * columns + col] = static_cast<unsigned char>(line[col]);
    }
    // The status row holds text that would match many traps.
    for (int i = rows * columns; i < cells; ++i)
        session.m_arrCells[static_cast<size_t>(i)] = 'S';
}

// One row's text with `text` at column `col` (0-based).
inline std::string At(int col, const std::string& text)
{
    return std::string(static_cast<size_t>(col), ' ') + text;
}

// A session, its handler on a manual clock and a requestor queue; scans run
// on the test's thread unless the scanner is started.
struct TrapRig {
    TrapRig()
        : session(CEmulContext{nullptr, &router}),
          handlerOwner(std::make_shared<CTrapHandler>(&session, &clock)),
          handler(*handlerOwner),
          scanner(handler),
          requestor(kvn::MessageQueue::Create(kvn::ReserveThreadId()))
    {
        session.m_strSessionName = "HOST1";
        Show(session, {});
    }
    ~TrapRig()
    {
        handler.StopTrapScanner();
        Take();
        requestor->close(0);
    }

    // Adds a trap made from the request, with the history a message trap
    // needs (as the handler's add does); returns the trap.
    CTrap* Add(std::unique_ptr<CTrapRequest> request)
    {
        request->m_pRequestor = requestor;
        auto trap = std::make_unique<CTrap>();
        if (!trap->Init(*request))
            return nullptr;
        CTrap* kept = trap.get();
        if (trap->m_fType == TRAP_MESSAGE) {
            CTrapHistory* history = handler.FindHistory(trap->m_nTrapRequestorID, trap->m_nTrapHistoryID);
            if (!history)
                history = handler.AddHistory(std::make_unique<CTrapHistory>(
                    trap->m_nTrapRequestorID, trap->m_nTrapHistoryID, trap->m_fType,
                    trap->m_nSearchStop - trap->m_nSearchStart + 1));
            history->m_pTrap = kept;
            trap->m_pTrapHistory = history;
        }
        handler.AppendTrap(std::move(trap));
        return kept;
    }

    // Runs the trap's scan rule once on the test's thread.
    bool Scan(CTrap& trap)
    {
        std::lock_guard lock(handler.TrapListLock());
        return scanner.ScanTrap(trap);
    }

    // The firings posted so far (the responses are freed).
    std::vector<Fired> Take()
    {
        std::vector<Fired> fired;
        requestor->runUntilIdle([&](const kvn::Message& m) {
            if (m.id != ACP_REQUESTOR_TRAPFIRED)
                return;
            std::unique_ptr<CTrapResponse> response(reinterpret_cast<CTrapResponse*>(m.wParam));
            const char16_t* text = response->m_wcReturnText.get();
            fired.push_back({response->m_hTrap, response->m_nFired, Narrow(text),
                             text ? std::u16string(text) : std::u16string()});
        });
        return fired;
    }

    hosttest::FakeRouter router;
    CEmul session;
    kvn::ManualClock clock;
    std::shared_ptr<CTrapHandler> handlerOwner; // requestors' references share it
    CTrapHandler& handler;
    CTrapScanner scanner; // never started: scans are called directly
    std::shared_ptr<kvn::MessageQueue> requestor;
};

} // namespace traptest
