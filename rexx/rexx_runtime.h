#pragma once
// What the external functions and the system exit reach of the script that
// called them. The interpreter calls them on the script's worker thread; the
// worker binds its script to the thread for the time the program runs
// (RexxRunTimeScope), and ::GetRexxRunTime finds it again. The running
// script (CRexx, in the REXX manager) implements IRexxRunTime.
//
// A script detached from its worker (a slow stop) is gone for the thread:
// ::GetRexxRunTime then raises the halt on the thread and gives null, the
// function returns 40 (the exit raises an error), and the interpreter
// unwinds so the thread ends normally.
#include "rexx/rexx_saa.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CScriptRequest;
class IRexxHostSession;
class CDeviceSerial;
class CRexxPoolInfo;

// What KVN_WHOIS and KVN_GETOWNER read of a script.
struct RexxScriptFacts {
    std::string program;     // the program file as run
    std::string parameters;
    std::string owner;
    std::string startDay;    // "%02d"
    std::string startMonth;  // "%02d"
    std::string startYear;   // "%d"
    std::string startHour;   // "%02d:"
    std::string startMinute; // "%02d:"
    std::string startSecond; // "%02d"
    int state = 0;
};

class IRexxRunTime {
public:
    virtual ~IRexxRunTime() = default;

    // ---- The script ----
    virtual int GetScriptNumber() const = 0;
    virtual std::string GetScriptName() const = 0; // the display name
    virtual std::string GetOwner() const = 0;
    // Whether the script acts with the configuration authority now: it has
    // no owner user (the system started it), or the active user
    // configuration holds its owner, enabled, with the authority.
    virtual bool ActsWithConfigAuthority() const { return false; }
    virtual bool IsShutdownPending() const = 0;
    virtual CScriptRequest& GetScriptRequest() = 0;
    // Posts to the script's message thread; false when it has none.
    virtual bool PostAcpMessageToRexx(uint32_t messageId, uintptr_t wParam, intptr_t lParam) = 0;

    // ---- The script's console ----
    // The interpreter's SAY: CR LF added, translated write.
    virtual bool KvnSay(const char* text) = 0;
    // KVN_SAY: the text up to its first zero byte, untranslated.
    virtual bool KvnApiSay(const char* text) = 0;
    // The interpreter's PULL: one typed line into buffer (size with the
    // zero); false when cancelled or there is no console.
    virtual bool KvnPull(char* buffer, size_t size) = 0;
    // The first typed character, removed; 0 when none.
    virtual int KvnKbHit() = 0;
    // Clears the console and waits until it is clear: 0, or 1 when the
    // console could not be woken.
    virtual int KvnCls() = 0;
    // Waits up to ms unless a halt cancels the wait.
    virtual bool KvnSuspend(long ms) = 0;
    // ' ' queries; 1 on, 0 off, -1 failed.
    virtual int KvnAnsi(char option) = 0;

    // ---- Other scripts ----
    // Posts a start of program with parameters for the script's owner.
    virtual bool StartProgram(const std::string& program, const std::string& parameters) = 0;
    // 0: halt posted or no such script; 1: refused.
    virtual int StopProgram(int handle) = 0;
    // False when no script has that handle.
    virtual bool FindScriptFacts(int handle, RexxScriptFacts& facts) const = 0;

    // ---- Mail, pager, time service, Message Collector ----
    // Each runs one exchange of the script's mail handler, blocking, and
    // returns its code (0 done); 1 when the script has no handler (then
    // nothing is sent). A null list is an absent one.
    virtual int32_t KvnSendEMail(const char* /*server*/, const char* /*from*/, const char* /*to*/,
                                 const char* /*cc*/, const char* /*bcc*/, const char* /*subject*/,
                                 const char* /*data*/)
    {
        return 1;
    }
    virtual int32_t KvnSendMessage(const char* /*server*/, const char* /*text*/) { return 1; }
    virtual int32_t KvnSendRPage(const char* /*server*/, const char* /*pagerId*/, const char* /*message*/)
    {
        return 1;
    }
    // The time text into buffer (size with the zero); left alone unless 0.
    virtual int32_t KvnGetGmt(const char* /*server*/, char* /*buffer*/, int /*size*/) { return 1; }

    // ---- Locks (rexx_script_locks.h) ----
    // (The defaults answer as for a script that has no lock or queue.)
    // 0 held, 1 not held, 4 no such lock; timeoutMs -1 waits without end.
    virtual int KvnLock(const std::string& /*name*/, int32_t /*timeoutMs*/) { return 1; }
    // 0 released ("ALL": every lock), 4 not held.
    virtual int KvnUnLock(const std::string& /*name*/) { return 4; }

    // ---- Queues (rexx_queue_list.h); names upper-cased by the caller ----
    virtual int KvnRxqueueGet(std::string& /*name*/) { return 0; }
    virtual int KvnRxqueueSet(const std::string& /*name*/, std::string& /*previous*/) { return 0; }
    // 5 for "SESSION" (actual = the name), else 0 (actual empty when no
    // unique name could be made).
    virtual int KvnRxqueueCreate(const std::string& /*name*/, std::string& /*actual*/) { return 0; }
    // 0, 5 "SESSION", 9 no such queue, 10 some script's current queue.
    virtual int KvnRxqueueDelete(const std::string& /*name*/) { return 9; }
    // 0 exists (or "SESSION"), 1 not.
    virtual int KvnRxqueueExists(const std::string& /*name*/) { return 1; }
    virtual int KvnRxqueuePurge(const std::string& /*name*/) { return 0; }
    virtual int KvnRxqueueExternal(const std::string& /*name*/) { return 0; }
    // ---- The script's host session (a script without one: none) ----
    // Selects the session of that name: 0, or 1 when it failed.
    virtual int KvnSelect(const std::string& name)
    {
        (void)name;
        return 1;
    }
    // Sends a key string to the selected session (name empty) or, for this
    // send only, to the named one: 0 sent, 1 failed.
    virtual int KvnSend(const std::string& sessionName, const std::string& keys)
    {
        (void)sessionName, (void)keys;
        return 1;
    }
    // The selected session while one is selected and bound, else none.
    virtual std::shared_ptr<IRexxHostSession> GetSelectedSession() { return nullptr; }

    // ---- Telnet operations on the selected session ----
    // One operation: 1 connect (host, port), 5 disconnect, 7 a query and
    // 12 a set (the keyword, and the set's value, choose which). The
    // function's result code: 0 done, 1 a bad keyword, 3 no telnet session
    // selected, 4 no request, 6 a bad keyword and value pair, else the
    // session's code. answer: a query's text.
    virtual int KvnTelnet(int operation, const std::string& host, int port, const std::string& keyword,
                          const std::string& value, std::string* answer)
    {
        (void)operation, (void)host, (void)port, (void)keyword, (void)value, (void)answer;
        return 3;
    }
    // The script's last telnet result.
    virtual int32_t GetLastTelnetError() const { return 0; }
    virtual void StoreLastTelnetError(int32_t code) { (void)code; }

    // ---- COM ports (rexx_fn_comport.cpp) ----
    // The script's serial device, made on first use and deleted when the
    // program returns; null when the script has none.
    virtual CDeviceSerial* GetCommDevice() { return nullptr; }
    // The scripts' COM-port pool; null when the server has none.
    virtual std::shared_ptr<CRexxPoolInfo> GetRexxPoolInfo() { return nullptr; }

    // ---- Users: prompts and script messages ----
    // Whether the users component runs.
    virtual bool IsUserMgrRunning() const { return false; }
    // Asks the operators (operators set) or the named user and waits for
    // the first answer without limit (a halt ends the wait): its text,
    // empty when there was none.
    virtual std::string KvnPrompt(const std::string& text, int32_t timeout, bool operators,
                                  const std::string& targetUser)
    {
        (void)text, (void)timeout, (void)operators, (void)targetUser;
        return {};
    }
    // Posts a script message to the users component; kind: 2 every
    // logged-on user, 1 the script's owner, 0 the users who receive script
    // messages. Nothing waits for delivery; false when not posted.
    virtual bool KvnMessage(uint32_t kind, const std::string& text, int32_t value)
    {
        (void)kind, (void)text, (void)value;
        return false;
    }

    // ---- Settings (KVN_GETENV, KVN_SETENV) ----
    // The value of a name the configuration answers: the fixed BP_ and TA_
    // names and SYS_SADTIMEOUT upper-cased, the session forms as
    // "E<n>_<SUFFIX>", the COM-port forms as "C<n>_<SUFFIX>" (USE, CLASS,
    // TITLE, LANGUAGE, SCREEN) and "P<n>_<SUFFIX>" (TYPE and the line
    // settings). False when the name has no value.
    virtual bool GetSetting(const std::string& name, std::string& value) const
    {
        (void)name, (void)value;
        return false;
    }
    // Moves the next time-acquisition call by days and hours to the full
    // hour (in memory only); false when there are no such settings.
    virtual bool MoveTimeAcqCall(int days, int hours)
    {
        (void)days, (void)hours;
        return false;
    }

    // ---- Users' passwords and the modem listeners ----
    // The group of a configured user of the server; false when the id is
    // not configured.
    virtual bool FindConfiguredUser(const std::string& userId, std::string& group) const
    {
        (void)userId, (void)group;
        return false;
    }
    // A password in the server's own user file, stored and saved as one
    // step (with oldPassword: only when it equals the stored one): 0 done,
    // 1 the id is not configured, 2 the old password differs, 6 not saved
    // (the old password stays), 9 the file is locked.
    virtual int SetKvnPassword(const std::string& userId, const std::string* oldPassword,
                               const std::string& newPassword)
    {
        (void)userId, (void)oldPassword, (void)newPassword;
        return 9;
    }
    // A system account's password (oldPassword null: set it): the account
    // layer's code, 0 done.
    virtual int SetSystemPassword(const std::string& userId, const std::string* oldPassword,
                                  const std::string& newPassword)
    {
        (void)userId, (void)oldPassword, (void)newPassword;
        return 1;
    }
    // Starts or stops the modem listeners on the communications manager's
    // thread and waits for its answer.
    virtual void ControlModemListeners(bool start) { (void)start; }

    // ---- The Message Collector ----
    // The process-wide port of the Message Collector listener.
    virtual int GetMcPort() const { return 1090; }
    // The last message the Message Collector received: its number (0 before
    // the first), time (seconds) and text.
    virtual void GetMcLastMessage(int& number, int64_t& time, std::string& text) const
    {
        number = 0, time = 0, text.clear();
    }

    // ---- Traps the script set (a script without traps: none) ----
    // Whether the script holds a status for the trap.
    virtual bool HasTrapStatus(int32_t hTrap)
    {
        (void)hTrap;
        return false;
    }
    // Tests the trap, waiting up to timeoutMs for it to fire: false when the
    // script holds no status for it; text the fired text (in ANSI, the trap
    // then cleared), empty when it has not fired.
    virtual bool KvnCheckTrap(int32_t hTrap, long timeoutMs, std::u16string& text)
    {
        (void)hTrap, (void)timeoutMs, (void)text;
        return false;
    }
    // 0 cleared, 1 not found or failed, -1 the trap component did not know
    // it (or its session has gone).
    virtual int KvnClearTrap(int32_t hTrap)
    {
        (void)hTrap;
        return 1;
    }

    // ---- Peer links (a script without them answers 5, the link gone) ----
    // Each returns the operation's result code; link ids are upper case.
    virtual int32_t KvnPeerOpen(const std::string& linkId, const std::string& host, uint32_t port)
    {
        (void)linkId, (void)host, (void)port;
        return 5;
    }
    virtual int32_t KvnPeerClose(const std::string& linkId)
    {
        (void)linkId;
        return 5;
    }
    virtual int32_t KvnPeerSend(const std::string& linkId, const std::string& type, const std::string& data)
    {
        (void)linkId, (void)type, (void)data;
        return 5;
    }
    // timeoutSec -1: no limit.
    virtual int32_t KvnPeerRcv(const std::string& linkId, int32_t timeoutSec, std::string& reply)
    {
        (void)linkId, (void)timeoutSec, (void)reply;
        return 5;
    }
    virtual int32_t KvnPeerSendRcv(const std::string& linkId, const std::string& type, int32_t replyLength,
                                   const std::string& data, int32_t timeoutSec, std::string& reply)
    {
        (void)linkId, (void)type, (void)replyLength, (void)data, (void)timeoutSec, (void)reply;
        return 5;
    }
    virtual int32_t KvnPeerQuery(const std::string& keyword, const std::string& param, std::string& answer)
    {
        (void)keyword, (void)param, (void)answer;
        return 5;
    }
    virtual int32_t GetLastPeerError() const { return 0; }
    virtual void StoreLastPeerError(int32_t code) { (void)code; }
};

// What a worker thread binds for its program.
class IRexxRunTimeSource {
public:
    virtual ~IRexxRunTimeSource() = default;
    // The script, or null once it was detached from the worker.
    virtual IRexxRunTime* RunTime() = 0;
    // Asks the interpreter to halt the program running on this thread.
    virtual void HaltOwnThread() = 0;
    // Whether the script was asked to halt (any thread).
    virtual bool IsHaltAsked() const { return false; }
};

// Binds a source to the calling thread for the scope's life.
class RexxRunTimeScope {
public:
    explicit RexxRunTimeScope(IRexxRunTimeSource* source);
    ~RexxRunTimeScope();
    RexxRunTimeScope(const RexxRunTimeScope&) = delete;
    RexxRunTimeScope& operator=(const RexxRunTimeScope&) = delete;

private:
    IRexxRunTimeSource* m_pPrevious;
};

// The script of the calling thread; null (logged) on a thread with none, or
// once the script was detached (the halt is then raised on this thread).
IRexxRunTime* GetRexxRunTime();
// The program's start on its worker thread (the interpreter's init exit): a
// halt asked for before the program began is asked for again, now that the
// interpreter runs it.
void RepeatEarlyHalt();

// The system exit for the interpreter's input/output and host commands
// (RXSIO, RXCMD); see rexx_io_exit.cpp.
LONG APIENTRY RexxIoExit(LONG exitNumber, LONG subfunction, PEXIT parameters);

// What a PULL through the exit reads into, and what it gives at most.
inline constexpr size_t REXX_PULL_BUFFER = 3697;
inline constexpr size_t REXX_PULL_RESULT_MAX = 255;

// KVN_WHOIS's text: program, parameters (when any), start as 07DEC2026
// 14:05:09, the state word.
std::string FormatWhoIs(const RexxScriptFacts& facts);
