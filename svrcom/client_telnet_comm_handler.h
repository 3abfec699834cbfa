#pragma once
// CClientTelnetCommHandler: the connection handler of one telnet terminal
// (connection type 5). It keeps everything the base does for a connection
// but never writes the ACP format to the terminal: it greets the terminal,
// asks for the user id and the password with plain-text prompts, posts the
// logon itself, shows the result and then its own main menu, and draws host
// screens as ANSI text. The terminal's bytes are decoded by its CTelnetInput
// on the reader thread; every write to the terminal and every drawing runs
// on the to-client thread, from the ACP_TOTELNETCLI_ thread messages.
//
// The front end offers IAC WILL ECHO and IAC WILL SGA before the welcome
// screen, so an ordinary telnet client stops echoing locally: the front end
// echoes the user id itself and never the password.
#include "svrcom/client_comm_handler.h"
#include "svrcom/from_client_thread.h"
#include "svrcom/telnet_input.h"
#include "svrcom/to_client_thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CAcpBuf;
class CDeviceTcpip;

// The front end's screen: 80 columns, 25 rows.
inline constexpr int kTelnetColumns = 80;
inline constexpr int kTelnetCells = 2000;
inline constexpr int kTelnetImageCells = 8000;

// One cell: the character in the low byte of the low half, the attribute in
// the high half.
inline uint32_t TelnetCell(uint8_t ch, uint16_t attr)
{
    return static_cast<uint32_t>(ch) | (static_cast<uint32_t>(attr) << 16);
}
inline uint8_t TelnetCellChar(uint32_t cell)
{
    return static_cast<uint8_t>(cell & 0xFF);
}
inline uint16_t TelnetCellAttr(uint32_t cell)
{
    return static_cast<uint16_t>(cell >> 16);
}

class CTelnetToClientThread : public CToClientThread {
    KVN_DECLARE_THREAD_CLASS(CTelnetToClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

class CTelnetFromClientThread : public CFromClientThread {
    KVN_DECLARE_THREAD_CLASS(CTelnetFromClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    void ReadTerminal();
};

class CClientTelnetCommHandler : public CClientCommHandler, private ITelnetInputSink {
public:
    // The bytes written before the welcome screen: IAC WILL ECHO, IAC WILL SGA.
    static const std::vector<uint8_t>& NegotiationOffer();
    // The telnet connection's user counts as a client of this server's ACP
    // version.
    static constexpr int kTelnetAcpVersion = 18;

    CClientTelnetCommHandler(std::unique_ptr<CDeviceTcpip> device, kvn::Clock& clock = kvn::DefaultClock());
    ~CClientTelnetCommHandler() override;

    // ---- Overrides of the base ----
    bool Init() override;
    bool Enable(const CKvnThreadClass& toClientClass, const CKvnThreadClass& fromClientClass) override;
    bool Run() override;
    bool InitSystem() override;
    bool BindUser(IClientUser* user) override;
    bool InitNotify(uint32_t part, int result) override;
    bool ShutSystem() override;
    bool ShutSystemFromClientThread() override;
    bool ShutNotify(uint32_t part, int result) override;
    bool DetachEmulNotify(CEmul* session) override;
    bool Shutdown() override;
    bool Disable() override;
    bool Destroy() override;
    bool PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) override;
    bool PostExtendedMessageToClientExe(CAcpBuf* message) override;
    bool PostImmediateMessageToClientExe(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) override;
    bool HandleTelnetMessage(uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;
    const CKvnThreadClass& GetToClientThreadClass() const override;
    const CKvnThreadClass& GetFromClientThreadClass() const override;

    uint32_t GetConnectedIpAddress() const;
    bool GetConnectedIpAddress(std::string* text) const;

    // ---- Logon screens (to-client thread, except PostLoginRequest) ----
    bool SendWelcomeScreen();
    bool SendUseridPrompt();
    bool SendPasswordPrompt();
    bool PostLoginRequest(const std::string& userId, const std::string& password);
    bool SendDefaultScreen();
    bool ClearScreen();
    bool SendMainMenu();

    // ---- Images ----
    bool InitializeScreenImages();
    bool BuildCompositeImage(int offset, int length, int cursor, int kind);

    // ---- Terminal input (to-client thread) ----
    bool ProcessSingleByte(uint8_t byte);
    bool ProcessCarriageReturn();
    bool ProcessDoubleEscape();
    bool ProcessAnsiEscapeSequence(uint8_t final, int state);
    bool ProcessDecEscapeSequence(uint8_t final, int state);
    bool ProcessTelnetEscapeSequence(uint8_t byte, int state);
    // Reader thread: one read from the terminal.
    void FeedInput(const uint8_t* bytes, size_t count) { m_input.Feed(bytes, count); }

    // ---- Menus, host screens and lists: filled in by the menu work; they
    // only log until then ----
    bool SendCuaMenu();
    bool EraseCuaMenu();
    bool SendExitPulldown();
    bool SendHelpPulldown();
    bool SendMiscPulldown();
    bool SendSessionsPulldown();
    bool SendUserListPulldown();
    bool SendAboutBoxPulldown();
    bool SendKeyHelpPopup();
    bool SendMessagePopup(const std::string& text);
    bool RestorePreviousTelnetCuaImage();
    bool SendScreenDelta(CAcpBuf* delta);
    bool SendKeystrokeToHost(uint32_t key);
    bool BuildSessionList(CAcpBuf* message);
    bool BuildUserList(CAcpBuf* message);
    bool UpdateUserList(CAcpBuf* message);
    bool SelectSession(int index);
    bool DeselectSession();
    int GetSessionIndex(const std::string& name);
    int GetNextSessionIndex();
    bool HangupUser(int index);

    // ---- State the tests and the input side read ----
    int GetInputState() const { return m_input.GetState(); }
    bool IsCuaDisplayed() const override { return m_bCuaDisplayed.load(); }
    bool IsSessionActive() const override { return m_bSessionActive.load(); }
    int GetCursorLocation() const { return m_nCursorLocation; }
    const std::vector<uint32_t>& GetBaseImage() const { return m_imageBase; }

private:
    // ITelnetInputSink, on the reader thread.
    void PostUnit(uint32_t id, uintptr_t wParam, intptr_t lParam, const std::string& text) override;
    void PostLogin(const std::string& userId, const std::string& password) override;
    void SendKey(uint32_t key) override;
    std::string Address() const override;

    // Writes to the terminal (to-client thread).
    bool Write(const std::string& text);
    bool Write(const std::vector<uint8_t>& bytes);
    bool WriteCursorPosition(int location);
    // Ends the connection as Exit does: clear, 500 ms, then the reader's
    // read is cancelled and the connection shuts down.
    void EndConnection();
    void LogonResult(const CAcpBuf& message);
    void KeyIfSession(uint32_t key);
    void PassIfSession(uint32_t key);
    void MoveCursor(uint8_t direction);

    std::unique_ptr<CDeviceTcpip> m_device;
    CTelnetInput m_input;
    std::vector<uint32_t> m_imageComposite;
    std::vector<uint32_t> m_imageSent;
    std::vector<uint32_t> m_imageCua;
    std::vector<uint32_t> m_imagePopup;
    std::vector<uint32_t> m_imageBase;
    CAcpBuf* m_pLoginRequest = nullptr; // the user thread owns and frees it
    CEmul* m_pSelectedEmul = nullptr;
    int m_nCursorLocation = 0;
    int m_nDummySessions = 0;
    int m_nPendingSessionIndex = 0;
    std::atomic<bool> m_bCuaDisplayed{false};
    std::atomic<bool> m_bSessionActive{false};
    bool m_bSelectPending = false;
    uint32_t m_uPulldownFlags = 0;
    uint32_t m_uPopupFlags = 0;
};
