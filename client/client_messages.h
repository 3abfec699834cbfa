#pragma once
// What the shared libraries expect every program to define, as kvclient
// defines it: the names of ACP message ids, posting a thread message to a
// component of the client by destination, and raising a catalogue message
// (logged, then shown by the main window).
//
// Destinations: 1 the main (user-interface) thread, 2 the client manager's
// thread. The application registers its main thread as destination 1; the
// client manager registers its thread as destination 2 while it runs and
// unregisters it before it stops running. Any thread may post.
#include "platform/thread_id.h"

#include <cstdint>
#include <functional>
#include <string>

class CAcpLogMessageEx;
class CCommHandler;

enum : uint32_t {
    KVCLIDEST_APP = 1,    // the main thread of the application object
    KVCLIDEST_CLIMGR = 2, // the client manager's thread
};

// Fills the client's name table (once, on the main thread, before other
// threads post) and makes it the name lookup of every CKvnThread; true.
bool RegisterAcpMessages();
// The client's name of a message id; empty (never null) when it has none.
const char* GetAcpMessageName(uint32_t id);
// How many ids have a name (after RegisterAcpMessages).
size_t GetAcpMessageNameCount();

// Records or clears the thread that serves a destination. Registering is
// false for a destination other than 1 or 2; unregistering leaves another
// thread's registration alone.
bool RegisterClientThread(uint32_t destination, kvn::ThreadId thread);
void UnregisterClientThread(uint32_t destination, kvn::ThreadId thread);
kvn::ThreadId GetClientThread(uint32_t destination);

// Posts a thread message to a destination. False when the destination has
// no running thread (logged) or the thread has ended: the message was
// dropped and the caller still owns whatever the parameters point to.
bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam);

// The application's closing flag: set by the main window when it starts to
// close. Catalogue messages are then still logged but no longer shown.
void SetClientClosing(bool closing);
bool IsClientClosing();

// How a catalogue message reaches the operator when it is raised on the main
// thread itself: the application object's handlers, called at once instead
// of posting. onLogNotifyEx receives the message and owns it. Without them
// (or on any other thread) the message is posted to destination 1.
struct ClientMainThreadHandlers {
    std::function<void(CAcpLogMessageEx* message)> onLogNotifyEx;
    std::function<void(uint32_t hAcp, uint32_t number)> onLogNotify;
};
void SetClientMainThreadHandlers(ClientMainThreadHandlers handlers);

// Logs and routes catalogue message number with its parameter text ("%1").
// False when the client does not handle the number: a level outside 10-50,
// a number meant for a server's users (hundreds digit 6 to 9) or a number
// without text.
bool ProcessClientMessage(uint32_t number, uint32_t hAcp, const std::string& parameter);

// The three forms the client's code calls; each traces its arguments, then
// ProcessClientMessage, and traces "Message not fully processed." when that
// is false. The connection object only appears in the trace line. The
// number form passes the value in decimal as the parameter text.
bool LogClientMessageEx(const std::string& userId, uint32_t number, uint32_t hAcp, const char* parameter);
bool LogClientMessageEx(CCommHandler* handler, uint32_t number, uint32_t hAcp, const char* parameter);
bool LogClientMessageEx(CCommHandler* handler, uint32_t number, uint32_t hAcp, int32_t value);

// The server-side hooks that shared code may call; in the client they only
// open their trace scope. ServerStatusUpdate is true, the others false.
bool ServerStatusUpdate(uint32_t hAcp, CCommHandler* handler);
bool LogServerMessage(uint32_t number, uint32_t hAcp);
bool LogServerMessageEx(uint32_t number, uint32_t hAcp, const char* parameter);

// Makes the client's catalogue the string table of CTrace::FormatResource
// (once at start, before other threads trace). The message boxes take the
// same catalogue: CKvnMsgBox::SetStringLookup(&LoadClientMessage), from
// client_catalogue.h, on the GUI side.
void InstallClientCatalogue();

// A catalogue message raised by the devices (modem start and line close:
// 19202, 19602, 19603, 19604), routed as a client message of no session.
bool ReportClientDeviceMessage(uint32_t number, const char* parameter);
