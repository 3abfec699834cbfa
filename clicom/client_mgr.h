#pragma once
// CClientMgr: the client's component manager and owner of its server links.
// For every connect asked for it builds the transport's device and link
// (TCP/IP, local pipe, direct serial, modem), starts the link and relays the
// link threads' and consoles' reports to it; it destroys a link once the link
// reports its end, and at shut-down asks every link to end, then ends its
// thread, which tells the main thread and sets the client's shut-down event.
//
// Threads: everything runs on the manager's thread (CClientMgrThread),
// except Init (main thread, at start) and the look-ups, which the main
// thread calls; the link list is changed only on the manager's thread, under
// m_linkLock, which the look-ups also take.
#include "basui/base_mgr.h"
#include "client/server_connection.h"
#include "platform/event.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CAcpRequestBind;
class CAcpRequestBindList;
class CClientCommandLine;
class CKvnClientConfig;
class CServerCommHandler;
class CServerDescriptor;
class CDevice;
class CDialBackDevice;

// The default port of a TCP/IP connect without one.
inline constexpr int32_t KVCLI_DEFAULT_TCPIP_PORT = 1035;

// What a connect message (ACP_CLIMGR_TCPIPCONNECT, _IPCCONNECT,
// _SERIALCONNECT, _MODEMCONNECT) carries in wParam, made on the main thread:
// the connect binding with its list, and a copy of the server's settings, so
// the manager's thread never reads the client configuration. The manager
// owns the request once the post succeeded; the binding stays the main
// window's (a failed connect hands it back with
// ACP_CLIAPP_CLOSECONNECTREQUEST, wParam the binding).
struct CClientConnectRequest {
    CAcpRequestBindList* m_pBindList = nullptr;
    CAcpRequestBind* m_pBind = nullptr; // object: the server's CServerDescriptor
    uint32_t m_hAcp = 0;                // the request's hAcp, for the in-progress message
    std::string m_strServerName;
    bool m_bCmdlineServer = false;
    std::unique_ptr<CServerConnection> m_pConnection; // null when the server has none
};

// Builds the request from the server descriptor (main thread).
std::unique_ptr<CClientConnectRequest> MakeConnectRequest(CAcpRequestBindList* list, CAcpRequestBind* bind,
                                                          const CServerDescriptor& server);

// The address of a TCP/IP connect: the command line's port (-O, else 1035)
// and host (-H); the server's configured host and port instead when the
// command line names no host or the server is not the command-line server.
void ChooseTcpipAddress(const CClientCommandLine* commandLine, bool cmdlineServer, const CServerConnection* connection,
                        std::string& host, int32_t& port);

// The line settings of a direct serial connect.
struct ClientSerialLine {
    int32_t port = 0;
    int32_t baudRate = 38400;
    char dataBits = '8';
    char stopBits = '1';
    char parity = 'N';
};
// The command line's port (when not 0) opens that COM port at 38400 8-N-1;
// otherwise the configured port and line parameters. The parity code maps
// 2 E, 3 O, 4 M, 5 S, anything else N.
ClientSerialLine ChooseSerialLine(int32_t commandLinePort, const CServerConnection* connection);
char SerialParityLetter(uint32_t parity);

// The client's shut-down event: set when the manager's thread has ended.
kvn::Event& ClientShutdownEvent();

class CClientMgr : public CBaseMgr {
public:
    explicit CClientMgr(const CClientCommandLine* commandLine);
    ~CClientMgr() override;

    static CClientMgr* GetClientMgr();

    // Enable with CClientMgrThread, then Run; true when running.
    bool Init() override;
    bool Enable(const CKvnThreadClass& threadClass) override;
    bool InitSystem() override;
    bool Shutdown() override;
    bool Disable() override;
    bool ShutSystem() override;
    bool InitNotify(uintptr_t value, bool flag);
    bool ShutNotify(CServerCommHandler* handler, bool flag);
    bool ShutServer(CServerCommHandler* handler);
    bool ShutServerNotify() { return true; }
    // Ends the manager thread's message loop (on that thread).
    bool Destroy();
    bool DestroyHandler(CServerCommHandler* handler);

    bool SelectSession(CAcpRequestBind* binding);
    // The connects; each owns the request. True when a link was created.
    bool TcpipConnect(std::unique_ptr<CClientConnectRequest> request);
    bool IpcConnect(std::unique_ptr<CClientConnectRequest> request);
    bool SerialConnect(std::unique_ptr<CClientConnectRequest> request);
    bool ModemConnect(std::unique_ptr<CClientConnectRequest> request);

    // Look-ups (main thread).
    CServerDescriptor* GetServer(const CKvnClientConfig& config, const void* treeItem) const;
    CServerDescriptor* GetServer(uint16_t hServer) const;
    CServerCommHandler* GetServerCommHandlerByName(const std::string& name) const;
    static CServerDescriptor* GetCmdlineServer(const CKvnClientConfig& config);

    // Runs fn on the link while it is one of the manager's links, under the
    // link lock, so the link cannot be destroyed meanwhile (main thread);
    // false when the link has gone.
    bool WithLink(const void* link, const std::function<void(CServerCommHandler&)>& fn) const;

    int32_t GetLinkCount() const;
    bool IsShuttingDown() const { return m_bShuttingDown; }
    uint32_t GetInitMask() const { return m_nInitMask; }

protected:
    // The modem device that dials a server (a CDeviceModem over the
    // telephony layer, started by its Init); tests may replace it.
    virtual std::unique_ptr<CDialBackDevice> CreateModemDevice();

private:
    bool StartLink(CServerCommHandler* link, CClientConnectRequest& request);
    bool FailConnect(uint32_t inProgress, CClientConnectRequest& request);

    mutable std::mutex m_linkLock;
    std::vector<CServerCommHandler*> m_listLinks; // owned; creation order
    int32_t m_nLinks = 0;
    uintptr_t m_nInitMask = 0;
    bool m_bShuttingDown = false;
    const CClientCommandLine* m_pCommandLine; // borrowed
};
