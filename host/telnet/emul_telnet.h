#pragma once
// CEmulTelnet: the base of the host sessions that reach their host over a
// TCP/IP telnet connection. It keeps the connection's state (host name,
// connected, echo setting, protocol), the host-connected event the reader
// sleeps on while there is no connection, and the list of pending telnet
// operation requests (CTelnetInfo) from clients, scripts and the host
// manager. It carries the requests out on the session's to-host thread,
// answers each to whoever asked, and tells the bound clients about connects,
// connect failures and disconnects.
//
// Threads: requests, disconnects and the connect and echo timers run on the
// to-host thread; a connect over TCP/IP waits on a thread of its own
// (CTelnetConnector) and ends on the to-host thread, so the keys and
// requests behind it are never held by a host that does not answer. At most
// one connect is in progress: a newer connect or a disconnect replaces it
// (the replaced request is answered as failed, result 4). The reader
// (CTelnetFromHostThread) reads the connection, answers disconnects and echo
// answers, and resets the event.
// A request is answered once: whoever answers claims it first under the
// list lock. Timers are started and killed only on the to-host thread.
#include "host/emul.h"
#include "host/from_host_thread.h"
#include "host/telnet/telnet_connector.h"
#include "host/telnet_info.h"
#include "platform/event.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

// Client messages of the session.
inline constexpr uint32_t kTelnetHostUnavailableMessage = 30600; // "Telnet host %1 is unavailable."
// Attribute of the status row made when a new connection follows a lost one.
inline constexpr int kTelnetStatusAttribute = 112;

// The reader of telnet sessions: sleeps on the host-connected event while
// there is no connection, reads the connection and hands each block to the
// session, and when the connection ends tells the session and sleeps again.
class CTelnetFromHostThread : public CFromHostThread {
    KVN_DECLARE_THREAD_CLASS(CTelnetFromHostThread)

public:
    bool DoWork() override;
    bool StopWork() override;

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    // The class name in the thread's log lines.
    virtual const char* ClassName() const { return "CTelnetFromHostThread"; }
};

class CEmulTelnet : public CEmul {
public:
    static constexpr int kConnectTimerMs = 15000;
    static constexpr int kConnectLimitMs = 15000;
    static constexpr size_t kHostNameMax = 128;
    // Connects replaced or given up whose threads may still run (in a name
    // lookup); beyond them a new connect fails at once.
    static constexpr size_t kMaxEndingConnects = 16;

    explicit CEmulTelnet(const CEmulContext& context);
    ~CEmulTelnet() override;

    // ---- Requests (to-host thread) ----
    // ACP_TOHOST_COMMONTELNETOPERATION: the request is a listed CTelnetInfo.
    bool CommonTelnetOperation(CTelnetInfo* request, int flag) override;
    // A client's telnet operation (0x2806; the message is released here)
    // listed as a request and carried out; the LU name is cut at luNameMax;
    // hUser: the client's user (0: none known).
    bool ClientTelnetOperation(CAcpBuf* message, size_t luNameMax, uint32_t hUser);
    virtual bool ProcessClose();
    virtual bool ProcessOpen();
    virtual bool ProcessProtocol(CTelnetInfo* request);
    virtual bool GetEcho(CTelnetInfo* request);
    virtual bool GetProtocol(CTelnetInfo* request);
    virtual bool GetScreenSize(CTelnetInfo* request);
    virtual bool GetStatus(CTelnetInfo* request);
    // Both take a request the caller has claimed, or none. A failed connect
    // tells the clients the system error number it met (0: none known).
    virtual bool SendConnectFailed(CTelnetInfo* request, int systemError = 0);
    virtual bool SendConnectSucceeded(CTelnetInfo* request);
    virtual bool SendProtocolFailed(CTelnetInfo* request);
    virtual bool SendProtocolSucceeded(CTelnetInfo* request);
    // Answers a request: a script's is posted to the script (which removes
    // it), any other is removed and deleted. False when the request was
    // answered already or is not listed.
    virtual bool PostTelnetResponse(CTelnetInfo* request);
    // Telnet commands, written as they are.
    virtual bool SendText(const uint8_t* bytes, size_t length);
    virtual int ReportMemoryTelnetInfo(int argument);
    int ReportMemory(int argument) override;

    // ---- The host manager's connect at start (its thread) ----
    void ConnectAtStart() override;

    // ---- Pending list (any thread) ----
    void AddTelnetInfo(CTelnetInfo* request);
    bool RemoveTelnetInfo(CTelnetInfo* request);
    CTelnetInfo* FindConnectTelnetInfo(const std::string& host);
    CTelnetInfo* FindDisconnectTelnetInfo(const std::string& host);
    CTelnetInfo* FindProtocolTelnetInfo(const std::string& host);
    int GetPendingCount() const;

    // ---- Host-connected event ----
    void ResetHostConnectedEvent();
    void SignalHostConnectedEvent() { m_hHostConnected.set(); }
    void WaitHostConnectedEvent();

    // ---- Connect status ----
    bool IsHostConnected() const override { return m_bConnected.load(); }
    bool WasDisconnected() const override { return m_bConnectionLost.load(); }
    uint8_t GetEchoSetting() const override { return m_bEchoOn.load(); }
    bool IsConnecting() const { return m_bConnecting.load(); }
    bool GetConnectedIndicator() const { return m_bIndicator.load(); }
    void SetEchoOn(bool on) { m_bEchoOn = on ? 1 : 0; }
    std::string GetProtocolText() const;
    void SetProtocolText(const std::string& text);
    // The rows the host is told and asked about (24 or 43).
    int GetHostRows() const { return m_nHostRows; }
    // The bound on a connect (tests shorten it).
    void SetConnectLimit(int milliseconds) { m_nConnectLimitMs = milliseconds; }

    // Data typed for the host: 0xFF goes out doubled.
    void DeviceWrite(const uint8_t* bytes, int length) override;
    bool SendConnectFailedOnTimer() override;
    const CKvnThreadClass& GetFromHostThreadClass() override;
    // The connect of that number is over (its connector posted it).
    void TelnetConnectDone(uint32_t connect) override;
    // The connect in progress is given up (answered as failed) and every
    // connector's thread ends.
    void ToHostThreadEnding() override;

    // ---- The reader's side ----
    // A new connection is about to be read: after a lost one the status row
    // and the plug-in's type text are made again.
    virtual void OnConnectionStart();
    // The connection ended (the reader closed it): clients are told, a
    // pending disconnect is answered, the screen is blanked.
    virtual void OnConnectionEnded();
    // The reader is being stopped: waits on the session end at once.
    virtual void OnReaderStop();
    // The connection ended: whether the session had asked for the end (a
    // disconnect), which is then forgotten.
    bool TakeCloseRequested() { return m_bCloseRequested.exchange(false); }
    // The host and port the connection was made to (set before the reader
    // is woken for it), the host and port of the current request (to-host
    // thread), and the reason of a device error, for log lines.
    const std::string& ConnectedTo() const { return m_strConnectedTo; }
    std::string ConnectionText() const;
    static std::string ConnectionText(const std::string& host, int port);
    static const char* ErrorReason(int error);

protected:
    // Claims a request for answering: true when it is listed and nobody
    // has claimed it yet.
    bool ClaimTelnetInfo(CTelnetInfo* request);
    // Finds and claims the first unclaimed request of the operation for the
    // host (and the echo value, when one is given).
    CTelnetInfo* ClaimTelnetInfo(int operation, const std::string& host, int echo = -1);
    // The operation of a request still listed and claimed by nobody; none
    // when another has claimed or answered it (its requester may have freed
    // it since: it is then not read).
    std::optional<int> UnclaimedOperation(CTelnetInfo* request);
    CTelnetInfo* FindTelnetInfo(int operation, const std::string& host, const char* what, int echo = -1);
    // Builds a telnet operation message and delivers it to the bound clients
    // (the screen lock is held by the caller); false when it could not be
    // built.
    // firstValue, when given, replaces the request's first value.
    bool NotifyTelnet(uint32_t operation, const CTelnetInfo* request, uint8_t echo,
                      std::optional<uint32_t> firstValue = std::nullopt);
    // Answers a claimed request with a result.
    void Answer(CTelnetInfo* request, int result);
    bool OnToHostThread() const;
    // Step 1 of a request: a device to work with; false when there is none
    // (the request was answered).
    bool EnsureDevice(CTelnetInfo* request);
    void OpConnect(CTelnetInfo* request);
    void OpDisconnect(CTelnetInfo* request);
    void OpProtocolSet(CTelnetInfo* request);
    virtual void OpEchoSet(CTelnetInfo* request);
    // The protocol text of a protocol value (1, 2, 3), or none.
    static const char* ProtocolName(int value);
    // The copied host name.
    std::string HostName() const;
    // Reports message 30600 to every bound client.
    void ReportHostUnavailable();
    // Stops the reader and lets it go (subclass destructors call it first),
    // then every connector.
    void StopReader();
    // Starts the connect over the session's TCP/IP device on a connector;
    // false when the device is not TCP/IP or there is no to-host thread to
    // hear of its end (the connect is then made here).
    bool StartConnect(CTelnetInfo* request);
    // The connect in progress ends without a connection: its connector is
    // cancelled, its request answered with result and clients told the
    // connect failed; the line names the reason.
    void EndConnect(int result, const char* reason);
    // A connect found its host (where: its host and port for log lines):
    // the connection is the session's.
    void ConnectionMade(CTelnetInfo* request, const std::string& where);
    // A connect failed with the device error: logged, the request answered.
    void ConnectFailed(CTelnetInfo* request, const std::string& where, int error, const char* reason);
    // Connectors replaced or given up whose threads have ended go.
    void ReapConnectors();

    // Written on the to-host thread, read by the reader, or both.
    std::atomic<uint8_t> m_bEchoOn{0};
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bConnectionLost{false};
    std::atomic<bool> m_bConnecting{false};
    std::atomic<bool> m_bIndicator{false}; // the connected indicator clients are told
    std::atomic<int64_t> m_tConnectTime{0};
    kvn::Event m_hHostConnected{true, false};
    int m_nHostRows = 24;
    int m_nConnectLimitMs = kConnectLimitMs;

    // The connect in progress, its number and its claimed request, and the
    // connectors given up whose threads may still run (to-host thread).
    std::unique_ptr<CTelnetConnector> m_pConnector;
    uint32_t m_nConnectNumber = 0;
    CTelnetInfo* m_pConnectRequest = nullptr;
    std::vector<std::unique_ptr<CTelnetConnector>> m_retiredConnectors;
    // Set by a disconnect (to-host thread), taken by the reader.
    std::atomic<bool> m_bCloseRequested{false};
    std::string m_strConnectedTo;

    mutable std::mutex m_listLock; // the pending list, the claims and the protocol text
    std::vector<std::unique_ptr<CTelnetInfo>> m_listTelnetInfo;
    std::vector<const CTelnetInfo*> m_claimed;
    // Disconnects handed to the reader, claimed: answered once the
    // connection has ended.
    std::vector<CTelnetInfo*> m_closeWaiters;
    std::string m_strProtocol;
};

class CDeviceTcpip;
class CHostMgr;
class CHostCfg;

// The client-mode TCP/IP device a telnet host session starts on; null (with
// the host manager's message logged) when it cannot be made or opened.
std::unique_ptr<CDeviceTcpip> OpenTelnetSessionDevice(CHostMgr& mgr, const CHostCfg& host);

// Keyword checks of the scripts' telnet functions.
bool ValidateTelnetKeyword(const char* keyword);
bool ValidateTelnetKeywordValueCombo(const char* keyword, const char* value);
