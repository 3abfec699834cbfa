// What the server sends: routing by the session half of hAcp, screens held
// back while the pools are full, the connect-ready answer and the notice of
// the server's logon type. Runs on the from-server thread.
#include "clicom/server_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_screen.h"
#include "acp/acp_request_bind_list.h"
#include "basui/kvn_client_profile.h"
#include "basui/kvn_thread.h"
#include "client/client_messages.h"
#include "client/server_descriptor.h"
#include "log/trace.h"

#include <algorithm>

namespace {

// Puts the word together byte by byte, lowest byte first, so neither alignment nor host byte order
// matters: 02 01 00 00 gives 0x102. There is no bounds check, so the caller must make sure that
// four bytes exist at offset.
uint32_t WordAt(std::span<const uint8_t> image, size_t offset)
{
    return uint32_t{image[offset]} | uint32_t{image[offset + 1]} << 8 | uint32_t{image[offset + 2]} << 16 |
           uint32_t{image[offset + 3]} << 24;
}

// The file-transfer statuses that go on with the exchange: 0 asks the
// client for the file, 2 carries it, 5 a transfer the client answers too.
bool FileExchangeGoesOn(uint32_t status)
{
    return status == 0 || status == 2 || status == 5;
}

// A held-back screen is created with this size whatever session it is for: 28 rows of 132 make
// 3696 cells. Its cell array is sized separately, by kMaxCells.
constexpr uint32_t kAccumulatedRows = 28;
constexpr uint32_t kAccumulatedCols = 132;

} // namespace

// Relies on PostMessageFromServer having checked the header and cut image to cbLength. It runs
// before the message is routed, so messages that are dropped later still show up in the log.
void CServerCommHandler::LogReceived(std::span<const uint8_t> image, uint32_t msgid, uint32_t hAcp)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::PostMessageFromServer");
    if (!trace.Enabled(LOG_TRACE))
        return;
    if (const char* name = CKvnThread::AcpMessageName(msgid))
        KVN_LOG(LOG_TRACE, "Message received from server. hAcp: %x msgid: %s", hAcp, name);
    else
        KVN_LOG(LOG_TRACE, "Message received from server. hAcp: %x msgid: %d", hAcp, msgid);
    if (!trace.Enabled(LOG_STATE))
        return;
    // The header words and the first body words, at most ten.
    KVN_LOG(LOG_STATE, "ACP Buffer:");
    // Whole words only: a bare 24-byte header gives 6 lines, a 100-byte message has 25 words and
    // is cut to 10.
    const size_t words = std::min<size_t>(image.size() / 4, 10);
    for (size_t i = 0; i < words; ++i) {
        const uint8_t* b = image.data() + 4 * i;
        const uint32_t w = WordAt(image, 4 * i);
        switch (i) {
        case 0: KVN_LOG(LOG_STATE, "  %2.2x  %2.2x  %2.2x  %2.2x  VFPtr", b[0], b[1], b[2], b[3]); break;
        case 1: KVN_LOG(LOG_STATE, "  %2.2x  %2.2x  %2.2x  %2.2x  msgid:    %d", b[0], b[1], b[2], b[3], w); break;
        case 2: KVN_LOG(LOG_STATE, "  %2.2x  %2.2x  %2.2x  %2.2x  cbLength: %d", b[0], b[1], b[2], b[3], w); break;
        // One word carries both halves of hAcp: 0x00030007 is logged as hSession 7 and hRequest 3.
        case 3:
            KVN_LOG(LOG_STATE, "  %2.2x  %2.2x  %2.2x  %2.2x  hSession: %d hRequest: %d", b[0], b[1], b[2], b[3],
                    w & 0xFFFF, w >> 16);
            break;
        case 4: KVN_LOG(LOG_STATE, "  %2.2x  %2.2x  %2.2x  %2.2x  lparam:   %d", b[0], b[1], b[2], b[3], w); break;
        case 5: KVN_LOG(LOG_STATE, "  %2.2x  %2.2x  %2.2x  %2.2x  pElemHdr", b[0], b[1], b[2], b[3]); break;
        default: KVN_LOG(LOG_STATE, "  %2.2x  %2.2x  %2.2x  %2.2x", b[0], b[1], b[2], b[3]); break;
        }
    }
}

// Takes over the caller's reference to message: on success it travels with the post, on failure it
// is released here, so callers must not touch message afterwards. lostText has to take the server
// name, the session and the msgid, in that order.
bool CServerCommHandler::PostToConsole(uint16_t hSession, uint32_t id, uintptr_t wParam, CAcpBuf* message,
                                       uint32_t lParam, const char* lostText)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::PostMessageFromServer");
    // Looked up under the console lock, posted after it is released, and
    // through the queue handle: the console may end at any time.
    LinkConsolePtr console = FindConsole(hSession);
    // A buffer takes precedence over lParam. Without one the plain 32-bit value is posted, and
    // there is nothing to release if the post fails.
    const intptr_t l = message ? reinterpret_cast<intptr_t>(message) : static_cast<intptr_t>(lParam);
    if (console && console->Post(id, wParam, l))
        return true;
    if (console)
        KVN_LOG(LOG_TRACE, "Console of session %d has ended. msgid: %d", hSession, id);
    KVN_LOG(LOG_TRACE, lostText, GetServerName().c_str(), hSession, id);
    if (message)
        message->Release(1);
    return false;
}

// Checks run from the outside in: room for a header, the upgrade, the msgid range, then the
// length. After that the message class decides whether two plain values are enough or a buffer
// must be taken from the pools. Returns 0 for what was dropped and also for buffered messages to
// the link itself.
int CServerCommHandler::PostMessageFromServer(std::span<uint8_t> area)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::PostMessageFromServer");
    // The reads at offsets 4 to 16 below need a complete header; with a shorter area they would
    // run past its end.
    if (area.size() < AcpHeader::kSize)
        return 0;
    if (!UpgradeMessageFromServer(area)) {
        KVN_LOG(LOG_TRACE, "Non-upgradable message received from server. msgid: %d cbLength: %d", WordAt(area, 4),
                WordAt(area, 8));
        return 0;
    }
    // The header is read only after the upgrade, which is given the writable area, so that any
    // field it changes is seen here in its new form.
    const uint32_t msgid = WordAt(area, 4);
    const uint32_t length = WordAt(area, 8);
    const uint32_t hAcp = WordAt(area, 12);
    const uint32_t lParam = WordAt(area, 16);
    if (msgid < AcpHeader::kFirstId || msgid > AcpHeader::kLastId) {
        KVN_LOG(LOG_ERROR, "Invalid msgid received from server: %d", msgid);
        return 0;
    }
    // cbLength is the sender's figure. It must cover the header and stay within both the bytes at
    // hand and kMaxLength, because area.first(length) below is undefined for more than the area
    // holds.
    if (length < AcpHeader::kSize || length > std::min<size_t>(area.size(), AcpHeader::kMaxLength)) {
        KVN_LOG(LOG_ERROR, "Invalid message length received from server. msgid: %d cbLength: %d", msgid, length);
        return 0;
    }
    const std::span<const uint8_t> image = area.first(length);
    LogReceived(image, msgid, hAcp);
    const uint16_t hSession = static_cast<uint16_t>(hAcp & 0xFFFF);
    const uint16_t hRequest = static_cast<uint16_t>(hAcp >> 16);

    // The classes 0x1600 and 0x1800 to 0x1C00 travel as hAcp and lParam alone and need no pool
    // element, so they still get through when the pools are full.
    const uint32_t cls = CAcpBuf::GetMessageClass(msgid);
    switch (cls) {
    case 0x1600:
        if (hSession == ACP_HSESSION_MAIN)
            return HandleImmediateMessageFromServer(msgid, hAcp, lParam) ? 1 : 0;
        return 0;
    case 0x1800:
    case 0x1A00:
    case 0x1C00:
        if (hSession == ACP_HSESSION_CLIENTMGR)
            return ::PostAcpMessage(KVCLIDEST_CLIMGR, msgid, hAcp, lParam) ? 1 : 0;
        if (hSession == ACP_HSESSION_LINK)
            return HandleImmediateMessageFromServer(msgid, hAcp, lParam) ? 1 : 0;
        if (hSession == ACP_HSESSION_MAIN) {
            // The main window learns which link it came from.
            const uint32_t h = hRequest == 0 ? CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, m_nHandlerId) : hAcp;
            // A request half set by the server is kept. Only when it is 0 does m_nHandlerId take
            // its place.
            return ::PostAcpMessage(KVCLIDEST_APP, msgid, h, lParam) ? 1 : 0;
        }
        return PostToConsole(hSession, msgid, hAcp, nullptr, lParam,
                             "Message received after session window closed. Server: %s Session: %d msgid: %d")
                   ? 1
                   : 0;
    case 0x1400:
    case 0x2000:
        KVN_LOG(LOG_TRACE, "Unsupported ACP message type encountered.");
        return 0;
    default:
        break;
    }

    CAcpQueueSet* set = m_pFromServerQueueSet.get();
    if (!set)
        return 0;
    // Tested before a buffer is created, so a screen that arrives while the set is full is folded
    // into the one held for its session instead of asking for another element.
    if (cls == 0x2200 && set->GetQueueFullStatus())
        return AccumulateScreen(image, hSession);
    // The limit of 32792 is the 24-byte header plus 32768 bytes of body; anything longer is
    // dropped without trying the pools. From here on each path has to pass message on or release
    // it.
    CAcpBuf* message = length <= 32792 ? CAcpBuf::CreateFromImage(set, image, 1, CAcp::kAcpVersion) : nullptr;
    if (!message) {
        KVN_LOG(LOG_TRACE, "ACP Queue element allocation failed.");
        return 0;
    }
    const char* noSession = "No session to receive message. Server: %s Session: %d msgid: %d";
    if (cls == 0x2200)
        return PostToConsole(hSession, msgid, hAcp, message, 0, noSession) ? 1 : 0;

    // The answer has come, so the connect timer must not expire any more. exchange(0) reads and
    // clears the id in one step, so this thread and OnConnectTimer cannot both work from a stale
    // id.
    if (msgid == ACP_RESPONSE_CONNECTCLIENT) {
        if (const uint32_t id = m_nConnectTimerId.exchange(0); id && m_toServerQueue)
            m_toServerQueue->killTimer(id);
    }
    // The status is the first body word, right behind the 24-byte header. With status 2 the
    // counters stay; with 1 they are cleared. OnInactivityTimer keeps postponing its work while
    // file requests or responses are counted.
    if (msgid == ACP_RESPONSE_FILETRANSFER && !FileExchangeGoesOn(message->GetU32(24))) {
        // A refusal ends the exchange without an answer from the client.
        ClearFileCounters();
    }
    const uintptr_t binding = reinterpret_cast<uintptr_t>(m_pConnectBind);
    if (hSession == ACP_HSESSION_CLIENTMGR || hSession == ACP_HSESSION_MAIN) {
        const uint32_t dest = hSession == ACP_HSESSION_MAIN ? KVCLIDEST_APP : KVCLIDEST_CLIMGR;
        // The receiver owns message once the post has succeeded. If it fails nobody else knows the
        // pointer, so the reference is given back here.
        if (PostAcpMessage(dest, msgid, reinterpret_cast<uintptr_t>(message), static_cast<intptr_t>(binding)))
            return 1;
        message->Release(1);
        return 0;
    }
    if (hSession == ACP_HSESSION_LINK) {
        // Nothing consumes these: released so the pools cannot fill for good.
        if (!HandleExtendedMessageFromServer(msgid, message))
            message->Release(1);
        return 0;
    }
    return PostToConsole(hSession, msgid, hAcp, message, 0, noSession) ? 1 : 0;
}

// Returning false leaves message with the caller, which releases it. A branch added here that
// returns true takes over that reference.
bool CServerCommHandler::HandleExtendedMessageFromServer(uint32_t, CAcpBuf*)
{
    return false;
}

// Folds any number of updates for one session into a single held screen, so a session uses at most
// one element while it waits. DeliverAccumulatedScreens later posts the result to the console.
int CServerCommHandler::AccumulateScreen(std::span<const uint8_t> image, uint16_t hSession)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::PostMessageFromServer");
    // The to-server thread empties m_accumulated under this same lock; without it a screen could
    // be posted to its console while cells are still being written into it.
    std::lock_guard lock(m_accumulationLock);
    KVN_LOG(LOG_TRACE, "FromServer queue full. Accumulating delta. hSession: %d", hSession);
    // The image is parsed into the scratch update before anything held is touched, so a malformed
    // message neither alters a held screen nor creates an entry.
    if (!CAcpFullScreen::ReadScreenImage(image, m_foldScratch)) {
        KVN_LOG(LOG_ERROR, "Screen message not accumulated. hSession: %d", hSession);
        return 0;
    }
    auto it = std::find_if(m_accumulated.begin(), m_accumulated.end(),
                           [&](const AccumulatedScreen& s) { return s.hSession == hSession; });
    if (it == m_accumulated.end()) {
        AcpScreenUpdate whole;
        whole.rows = kAccumulatedRows;
        whole.cols = kAccumulatedCols;
        // Each cell starts as unchanged, so positions that no folded update reaches are not
        // mistaken for blanks when the console gets the screen.
        whole.cells.assign(CAcpFullScreen::kMaxCells, AcpKeyCell{0, ACP_CELL_UNCHANGED});
        // The element comes from the same set that is full. ReadyBesideAccumulated therefore
        // leaves held screens out of its count.
        CAcpBuf* screen = CAcpFullScreen::CreateScreenUpdate(ACP_OUTPUT_FULLSCREEN, CAcp::MakeAcpHandle(hSession, 0),
                                                             whole, m_pFromServerQueueSet.get(), 1);
        if (!screen) {
            KVN_LOG(LOG_TRACE, "ACP Queue element allocation failed.");
            return 0;
        }
        m_accumulated.push_back({hSession, screen});
        it = m_accumulated.end() - 1;
    }
    CAcpBuf* screen = it->screen;
    const AcpScreenUpdate& update = m_foldScratch;
    if (!update.cells.empty()) {
        // A cell takes four bytes, two for the character and two for the attributes. With first =
        // 132 writing starts 528 bytes past the fixed part, and newer cells overwrite older ones.
        size_t at = CAcpFullScreen::kFixedPart + size_t{update.first} * 4;
        for (const AcpKeyCell& cell : update.cells) {
            screen->SetU16(at, cell.character);
            screen->SetU16(at + 2, cell.attributes);
            at += 4;
        }
        screen->SetU32(24, update.cursor);
        // The cursor is replaced by the newest one, but the bell is added to what is there: a bell
        // in the first update survives a second update without one.
        screen->SetU32(28, screen->GetU32(28) | (update.flags & ACP_SCREEN_BELL));
    }
    // Starts the checks on the to-server thread. That handler queues itself again until the pools
    // are ready, so the held screen is not left waiting for another message.
    PostToServerThread(ACP_TOSVR_CHECKQUEUE, 0, 0);
    return 1;
}

// Counts sessions with a held screen, not updates: five updates folded for one session count as 1.
size_t CServerCommHandler::GetAccumulatedCount()
{
    std::lock_guard lock(m_accumulationLock);
    return m_accumulated.size();
}

bool CServerCommHandler::HandleImmediateMessageFromServer(uint32_t messageId, uint32_t hAcp, uint32_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::HandleImmediateMessageFromServer");
    if (messageId == ACP_MESSAGE_CONNECTREADY)
        return HandleConnectReady(hAcp);
    if (messageId != ACP_OUTPUT_WINDOWSLOGON)
        return false;
    // Only the low byte is kept, so 0x102 is stored as 2. The link keeps its own copy because the
    // bind list or the binding may be absent.
    m_byLogonType = static_cast<uint8_t>(lParam);
    if (m_pBindList && m_pConnectBind) {
        m_pBindList->UpdateRequest(m_pConnectBind, [&](CAcpRequestBind& bind) {
            bind.msgid = ACP_REQUEST_CONNECTCLIENT;
            bind.linkHandler = this;
            bind.state = 2;
            if (auto* server = static_cast<CServerDescriptor*>(bind.object))
                server->m_byLogonType = static_cast<uint8_t>(lParam);
        });
    }
    return true;
}

// Settles compression first, then the binding and the server name, and last the form of the
// connect request, since each step uses what the earlier ones stored.
bool CServerCommHandler::HandleConnectReady(uint32_t hAcp)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::HandleImmediateMessageFromServer");
    uint16_t low = 0;
    uint16_t high = 0;
    CAcp::SplitAcpHandle(hAcp, low, high);
    // In this message the upper half of hAcp holds flags, not a request number. The states set
    // here decide the flags of the request built further down.
    if (high & ACP_CONNECT_SERVER_COMPRESSES) {
        SetCompressionState(true);
        SetDecompressionState(true);
    }

    // These defaults stand when there is no binding: the request then goes out for the main
    // session under the name the link already has.
    uint16_t hSessionBind = ACP_HSESSION_MAIN;
    std::string name = GetServerName();
    if (m_pBindList && m_pConnectBind) {
        m_pBindList->UpdateRequest(m_pConnectBind, [&](CAcpRequestBind& bind) {
            bind.msgid = ACP_REQUEST_CONNECTCLIENT;
            bind.linkHandler = this;
            bind.state = 2;
            hSessionBind = bind.hSession;
            if (auto* server = static_cast<CServerDescriptor*>(bind.object)) {
                server->m_pConnectBind =
                    std::make_shared<CServerConnectBind>(CServerConnectBind{server, this, m_toServerQueue});
                server->m_hServer = static_cast<uint32_t>(m_nHandlerId);
                name = server->m_strName;
            }
        });
        SetServerName(name);
    }
    // The bound session fills both halves, so session 5 gives 0x00050005.
    const uint32_t hAcpRequest = CAcp::MakeAcpHandle(hSessionBind, hSessionBind);

    int32_t forced = 0;
    // The cast yields null when there is no profile or it is of another type; forced then stays 0,
    // the same as a server without an entry.
    if (auto* profile = dynamic_cast<CKvnClientProfile*>(s_pProfile))
        forced = profile->FindServerVersionEntry(name);
    if (forced == 0) {
        KVN_LOG(LOG_TRACE, "Server ACP version not present in client profile: %s", name.c_str());
    } else {
        KVN_LOG(LOG_TRACE, "Server %s ACP version %d present in client profile", name.c_str(), forced);
        // An entry of 7 takes the old header-only request, while 8 or more, like no entry at all,
        // goes on to the extended request with compression flags.
        if (forced < 8) {
            KVN_LOG(LOG_TRACE, "Connection in progress to GA KvServer: %s", name.c_str());
            m_bOldServer = true;
            KVN_LOG(LOG_TRACE, "Requesting connection to GA or earlier KvServer");
            PostImmediateMessageToHandler(ACP_REQUEST_CONNECTCLIENT_V1, hAcpRequest, 0);
            return true;
        }
        KVN_LOG(LOG_TRACE, "Connection in progress to post-GA KvServer: %s Version: %d", name.c_str(), forced);
    }
    KVN_LOG(LOG_TRACE, "Requesting connection to post-GA KvServer");
    CAcpConnectRequest* request = CAcpConnectRequest::Create(hAcpRequest, nullptr, 1);
    if (!request)
        return false;
    uint32_t flags = 0;
    if (GetCompressionState()) {
        flags |= ACP_CONNECT_CLIENT_COMPRESSES;
        KVN_LOG(LOG_TRACE, "Client will compress messages to server");
    } else {
        KVN_LOG(LOG_TRACE, "Client will not compress messages to server");
    }
    if (GetDecompressionState()) {
        flags |= ACP_CONNECT_SERVER_COMPRESSES;
        KVN_LOG(LOG_TRACE, "Client will decompress messages from server");
    } else {
        KVN_LOG(LOG_TRACE, "Client will not decompress messages from server");
    }
    // Offset 36 counts from the start of the message, 12 bytes into the body. It has to be written
    // before the post, which gives the request away.
    request->SetU32(36, flags);
    // The request is consumed whether or not it could be queued, so it must not be used or
    // released after this call.
    PostExtendedMessageToHandler(ACP_REQUEST_CONNECTCLIENT, request);
    return true;
}
