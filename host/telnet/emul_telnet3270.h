#pragma once
// CEmulTelnet3270: the TN3270 and TN3270E host session (session kind 6), a
// 3270 display terminal reached over TCP/IP. On every block the reader
// receives, one state machine first negotiates the protocol with the server
// (TN3270E device type, connect name and functions, or the older TN3270 of
// terminal type, end-of-record and binary mode), then splits the host's
// stream into 3270 records and evaluates them: TN3270E headers and responses,
// screen sizes of erase commands, the write control character, structured
// fields and query replies; the 3270 data-stream plug-in draws each record
// and answers read commands.
//
// Threads: the state machine and every negotiation field run on the reader
// (CTN3270FromHostThread) only. The sequence number, the input-inhibited
// flag and the plug-in's attribute buffer are shared with the to-host thread
// (keys) and are used under the emulator lock. Everything written to the
// host goes through one write lock, so records, answers and keystroke
// records never interleave on the socket.
#include "host/telnet/emul_telnet.h"
#include "host/host_mgr.h"
#include "host/telnet/tn3270_checks.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Telnet and TN3270E bytes of the negotiation and the records.
namespace tn3270e {
inline constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, NOP = 241, SE = 240,
                         EOR = 239;
inline constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_TM = 6, OPT_TTYPE = 24, OPT_EOR = 25,
                         OPT_TN3270E = 40, OPT_REGIME = 41;
inline constexpr uint8_t CONNECT = 1, DEVICE_TYPE = 2, FUNCTIONS = 3, IS = 4, REASON = 5, REJECT = 6, REQUEST = 7,
                         SEND = 8;
inline constexpr uint8_t TTYPE_IS = 0, TTYPE_SEND = 1; // TERMINAL-TYPE sub-commands
inline constexpr uint8_t FN_BIND_IMAGE = 0, FN_RESPONSES = 2, FN_SYSREQ = 4;
} // namespace tn3270e

// The reader of TN3270 sessions: the telnet reader loop.
class CTN3270FromHostThread : public CTelnetFromHostThread {
    KVN_DECLARE_THREAD_CLASS(CTN3270FromHostThread)

protected:
    const char* ClassName() const override { return "CTN3270FromHostThread"; }
};

// Attribute of the TN3270 status row.
inline constexpr int kTn3270StatusAttribute = 116;

class CEmulTelnet3270 : public CEmulTelnet {
public:
    static constexpr int kRegimeTn3270e = 2355;
    static constexpr int kRegimeTn3270 = 1576;
    static constexpr int kStoreSize = EMUL_RECV_BUFFER_MAX;
    static constexpr int kReplyBufferSize = 3696;
    static constexpr int kNegBufferSize = 256;
    static constexpr int kLuNameMax = 128;

    // rows: 24, 32, 43, or 27 (with 132 columns).
    CEmulTelnet3270(const CEmulContext& context, int rows);
    ~CEmulTelnet3270() override;

    bool Init(const CEmulSessionConfig& config) override;
    // ACP_MESSAGE_TELNETOPERATION from a client; the session releases it.
    bool TelnetOperation(CAcpBuf* message, uint32_t hUser) override;
    bool CommonTelnetOperation(CTelnetInfo* request, int flag) override;
    bool GetProtocol(CTelnetInfo* request) override;
    int Send3270(const std::string& keys) override;
    int ProcessHostData() override;
    int ReportMemory(int argument) override;
    const CKvnThreadClass& GetFromHostThreadClass() override;
    // Answers and records to the host, in one write under the write lock.
    bool SendText(const uint8_t* bytes, size_t length) override;
    // The plug-in's inbound messages come with 0xFF doubled and IAC EOR.
    void DeviceWrite(const uint8_t* bytes, int length) override;
    std::string GetLUName() const override;
    void OnConnectionStart() override;
    void OnConnectionEnded() override;

    // ---- Screen (reader) ----
    // Rows counted with the status row.
    void SendChangeScreenSize(int rows, int columns);
    void CheckStatusLine();
    void ClearScreen();
    void BuildNVTMessage(bool show, const std::string& text);
    void HandleNvtData(const uint8_t* data, int end, int count);

    // ---- State machine (reader) ----
    void ProcessIAC();
    void NextState(int state);
    static const char* StateName(int state);

    // ---- Checks (reader) ----
    bool ValidateWsf(const uint8_t* record, int length) const;
    bool Validate3270DataStream(const uint8_t* data, int length) const;
    int FormQueryReply(const uint8_t* field, int fieldLength, uint8_t* out, int space) const;
    CTn3270CheckOptions CheckOptions() const;

    // ---- What tests and the host manager read ----
    int GetCurrentState() const { return m_nPublishedState.load(); }
    int GetRegime() const { return m_nPublishedRegime.load(); }
    bool IsNegotiating() const { return m_bNegotiating.load(); }
    const char* GetTerminalType() const { return m_chTerminalType; }
    int GetModel() const { return m_Model; }

    // Bytes a measured name or type runs until a control byte.
    static int FindNextTN3270eCtlByte(int start, int end, const uint8_t* data);

private:
    // One state's action; the loop in ProcessIAC moves on afterwards.
    void RunState(int state);
    bool RunNegotiationState(int state);
    bool RunDataState(int state);
    // Negotiation states with more to do than a line.
    void StateWaitInitIac();
    void StateEvalInitTnResp();
    void StateEvalSBInitOpt();
    void StateSetDevTypeReq();
    void StateChkInitNegLoop();
    void StateSendInitSBResp();
    void StateEvalSubSBResp();
    void StateSubSBRejResp();
    void StateDevTypeRespChk();
    void StateSendFuncReq();
    void StateFuncRespChk();
    void StateSvrFuncReq();
    void StateSvrFuncReqIOConcepts();
    void StateSvrFuncReqVisara();
    void StateNegotiationDone();
    void StateEvalRFC1576Negotiation();
    void StateEvalSBTTSOpt();
    void StateSetTermTypeReq();
    void StateEvalRFC1576Binary();
    void StateShowReject(int state, const char* text);
    // Data states.
    void StateEvalIncoming3270Buffer();
    void StateRespondTimingMark(bool will);
    void StateEvalTN3270Ehdr();
    void StateDisp3270NvtData();
    void StateFindIncoming3270End();
    void StateEval3270RespNeeded();
    void StateSend3270PosResp();
    void StateEval3270Command();
    void StateEval3270WccKbd();
    void StateReset3270Mdt();
    void StateWrite3270StructField();
    void StateChkMoreIn3270Bfr();

    // Helpers.
    void Send(const uint8_t* bytes, int length);
    void Send(std::initializer_list<uint8_t> bytes);
    // Traces bytes with telnet and TN3270E codes by name (state level).
    void Tn32ExtractTelnetCode(const char* tag, const uint8_t* bytes, int length) const;
    void TN32LogErrorState() const;
    void IOTrace(const char* tag, const uint8_t* bytes, int length);
    bool StartsWith(int at, std::initializer_list<uint8_t> bytes) const;
    uint8_t* Store() { return m_tn3270.m_achRecvBuffer; }
    const uint8_t* Store() const { return m_tn3270.m_achRecvBuffer; }
    void SetIndicator(const char* text);
    void WriteStatusText(int column, const char* text, int length);
    void ShowLUName();
    void MakeStatusRow(int attribute);
    static void MakeStatusRowFn(CEmulBase* session, int attribute);
    void SetRegime(int regime);
    void ResetNegotiation();
    // Finds IAC EOR from start (over doubled 0xFF); its position or -1.
    int FindEor(int start) const;
    // Calls the plug-in's process entry on the record at start, length bytes.
    void ProcessRecord(int start, int length);
    // Builds a record behind the store's content (header, command, data with
    // 0xFF doubled, IAC EOR) and has the plug-in process it.
    void ProcessBuiltRecord(uint8_t command, const uint8_t* data, int length);
    void SendQueryReply(const uint8_t* field, int fieldLength);
    // Sends the response to a record that asked for one.
    void SendResponse(bool positive, uint8_t reason);
    static std::string LogName(const char* text, size_t max);

    CEmulTn3270Fields m_tn3270;
    std::string m_chSessionName;
    char m_chLUName[kLuNameMax + 1] = {};
    int m_nLUNameLen = 0;
    mutable std::mutex m_luLock; // m_chLUName for other threads
    uint32_t m_dwPort = 0;
    uint8_t m_bGenericLUName = 0;
    uint8_t m_b3270EnhancedDataStream = 0;
    int m_Model = 2;
    std::atomic<bool> m_bNegotiating{true};
    bool m_bWaitForInput = false;
    bool m_bAppend = false;
    int m_nAltRows = 24;
    int m_nAltCols = 80;
    int m_nCellCount = 2000;
    int m_nCurRows = 25;
    int m_nCurCols = 80;
    // Sub-negotiation marks.
    int m_iDevTypePos = 0;
    int m_iDevTypeLen = 0;
    int m_iConnNamePos = 0;
    int m_iConnNameLen = 0;
    int m_iRejectPos = 0;
    int m_iRemaining = 0;
    int m_iFuncPos = 0; // where the function answer's list starts
    uint8_t m_abNextNeg[kNegBufferSize] = {};
    uint8_t m_abPrevNeg[kNegBufferSize] = {};
    int m_nNextNegLen = 0;
    int m_iNextState = 0;
    char m_chTerminalType[16] = {};
    uint8_t m_abReply[kReplyBufferSize] = {};
    int m_iStoreIndex = 0;
    int m_cbMsg = 0;
    uint8_t Cmd3270 = 0;
    uint8_t m_bSizeCmd = 0;      // the command that sets the screen size (from an Outbound 3270DS too)
    bool m_bSizeCmdFromWsf = false;
    int i3270DataLen = 0;
    int i3270DataLeft = 0;
    int m_iEnd = 0;
    int m_iRegime = kRegimeTn3270e;
    int m_iSeqNumLen = 2;
    int m_iCmdPos = 0;
    uint8_t m_abFunctionsAsked[3] = {};
    int m_nFunctionsAsked = 0;
    bool m_bScreenChanged = false;
    std::atomic<int> m_nPublishedState{402};
    std::atomic<int> m_nPublishedRegime{kRegimeTn3270e};
    PfnEmulIOTrace m_pfnIOTrace = nullptr;
    std::mutex m_writeLock;
};

// The host manager's starter of connection kind 9 (TN3270).
CHostMgr::SessionStarter MakeTn3270SessionStarter(const CEmulContext& context);
