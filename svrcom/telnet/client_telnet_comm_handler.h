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
#include "acp/telnet_link.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/from_client_thread.h"
#include "svrcom/telnet/telnet_input.h"
#include "svrcom/telnet/telnet_sessions.h"
#include "svrcom/to_client_thread.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CAcpBuf;
class CDeviceTcpip;
struct CHandOver;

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

// Pulldown and popup bits.
enum : uint32_t {
    TELNET_PULLDOWN_EXIT = 0x01,
    TELNET_PULLDOWN_HELP = 0x02,
    TELNET_PULLDOWN_MISC = 0x04,
    TELNET_PULLDOWN_SESSIONS = 0x08,
    TELNET_PULLDOWN_USERLIST = 0x10,
    TELNET_PULLDOWN_ABOUT = 0x20,
    TELNET_POPUP_MESSAGE = 0x01,
    TELNET_POPUP_KEYHELP = 0x02,
};

// One level of the CUA image stack: the CUA image as it was when the level
// was pushed, the pulldown flags of that moment, where the cursor belongs
// while the level is on top, and (user list only) the box to blank before
// the list is drawn again: rows top to bottom, columns left up to right,
// all 0-based.
struct CTelnetCuaImage {
    std::vector<uint32_t> image;
    uint32_t pulldownFlags = 0;
    int cursor = 0;
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
};

// One entry of the session list, in hot-key order; a placeholder has the
// name "<None>" and handle 0.
struct CTelnetSessionEntry {
    int hSession = 0;
    std::string name;
    std::string usage;
    std::string user;
    int letter = 0; // 'A' to 'D' for the slot it was added for, else 0
};

// One entry of the user list.
struct CTelnetUserEntry {
    uint32_t hUser = 0;
    std::string userId;
    std::string status;
    std::string clientType;
    std::string location;
};

class CTelnetToClientThread : public CToClientThread {
    KVN_DECLARE_THREAD_CLASS(CTelnetToClientThread)

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    // While the logon's acceptance stands on the screen, what comes for the
    // terminal waits here and follows the default screen in its order.
    void DispatchMessage(const kvn::Message& msg) override;

private:
    std::vector<kvn::Message> m_heldForLogonScreen;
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
    // The telnet connection's user counts as a client of this server's ACP
    // version.
    static constexpr int kTelnetAcpVersion = 18;

    CClientTelnetCommHandler(std::unique_ptr<CDeviceTcpip> device, kvn::Clock& clock = kvn::DefaultClock());
    // A terminal whose logon was accepted before it had a handler: no
    // welcome, its input machine restored from the hand-over.
    explicit CClientTelnetCommHandler(CHandOver& handOver, kvn::Clock& clock = kvn::DefaultClock());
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
    bool DetachEmul(CEmul* session) override;
    bool DetachEmulNotify(CEmul* session) override;
    bool Shutdown() override;
    bool Disable() override;
    bool Destroy() override;
    bool PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) override;
    bool PostExtendedMessageToClientExe(CAcpBuf* message) override;
    bool PostImmediateMessageToClientExe(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) override;
    bool HandleTelnetMessage(uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;
    bool HandleTelnetText(uint32_t messageId, std::unique_ptr<std::string> text) override;
    const CKvnThreadClass& GetToClientThreadClass() const override;
    const CKvnThreadClass& GetFromClientThreadClass() const override;

    uint32_t GetConnectedIpAddress() const;
    bool GetConnectedIpAddress(std::string* text) const;

    // ---- The accepted logon on the screen ----
    // "Password verified." stands for this long (on the handler's clock)
    // before the default screen replaces it.
    static constexpr uint32_t kLogonScreenPauseMs = 1000;
    // To-client thread: whether a message waits until the default screen
    // is shown (everything for the terminal while the acceptance stands,
    // and, for a terminal handed over, everything before the acceptance's
    // answer).
    bool HoldsForLogonScreen(uint32_t messageId) const;
    // To-client thread: a timer came; true when it was the acceptance's
    // pause, which then ends with the default screen.
    bool LogonScreenTimer(uintptr_t timerId);
    // Reader thread of a terminal handed over: waits until the default
    // screen is shown, so what the terminal typed after its logon is taken
    // by the logged-on input and follows the screen; false when the
    // connection ends first.
    bool WaitLogonScreenShown();

    // ---- Screens after the logon (to-client thread) ----
    bool SendUseridPrompt();
    bool SendPasswordPrompt();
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
    // Whether the input waits for one more byte to tell what the last ones
    // mean, and the short pause that decides it without one.
    bool InputAwaitsMore() const { return m_input.AwaitsMore(); }
    void InputPaused() { m_input.EndOfBurst(); }

    // ---- Menus, pulldowns and popups (to-client thread) ----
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
    // The CUA image stack.
    CTelnetCuaImage* AddTelnetCuaImage(const std::vector<uint32_t>& image, int cursor);
    CTelnetCuaImage* RestorePreviousTelnetCuaImage();
    CTelnetCuaImage* RestorePreviousTelnetCuaImage(uint32_t pulldownFlags);
    bool RemoveTelnetCuaImage(CTelnetCuaImage* level);
    bool RemoveLastTelnetCuaImage();

    // ---- Host screens ----
    bool SendScreenDelta(CAcpBuf* delta);
    bool WriteSessionName(int offset, int index);
    // A telnet notice of a session's host connection: for the selected
    // session the bottom row's name area shows the state before the name
    // (the session's screen is left as the host made it).
    void HostLinkNotice(const CAcpBuf& message);
    // Reader or to-client thread: one key for the selected session.
    bool SendKeystrokeToHost(uint32_t key);

    // ---- Session and user lists (to-client thread) ----
    bool BuildSessionList(CAcpBuf* message);
    int LoadTemporarySessionList(const CAcpBuf& message, std::vector<std::string>& list);
    bool AssignHotkeySessionLetters(const std::vector<std::string>& list, std::array<std::string, 4>& letters);
    static bool FindSession(const std::vector<std::string>& list, const std::string& name);
    bool FindSession(const std::string& name) const;
    CTelnetSessionEntry* AddTelnetSessionEntry(const std::string& name, const std::string& usage, int letter);
    int GetSessionIndex(const std::string& name) const;
    bool GetSessionName(int index, std::string& name, bool skip) const;
    bool IsValidSessionIndex(int index) const;
    int GetNextSessionIndex();
    bool SelectSession(int index, bool skip = false);
    bool DeselectSession();
    bool BuildUserList(CAcpBuf* message);
    bool UpdateUserList(CAcpBuf* message);
    CTelnetUserEntry* FindTelnetUserEntry(uint32_t hUser);
    int64_t GetUserHandle(int index) const;
    bool GetUserId(int index, std::string& userId) const;
    bool HangupUser(int index);
    // The status text of a client state; false for the states that give
    // none.
    static bool UserStatusText(uint32_t state, std::string& text);

    // ---- What the tests set ----
    // The host sessions the lists and the selection look up (the host
    // manager's unless set); the directory outlives the handler.
    void SetSessionDirectory(ITelnetSessionDirectory* directory) { m_pSessions = directory; }
    // The hot-key session names A to D (the server profile's unless set).
    void SetHotKeyNames(const std::array<std::string, 4>& names) { m_hotKeys = names; }

    // ---- State the tests and the input side read ----
    int GetInputState() const { return m_input.GetState(); }
    bool IsCuaDisplayed() const override { return m_bCuaDisplayed.load(); }
    bool IsSessionActive() const override { return m_bSessionActive.load(); }
    int GetCursorLocation() const { return m_nCursorLocation; }
    const std::vector<uint32_t>& GetBaseImage() const { return m_imageBase; }
    const std::vector<uint32_t>& GetSentImage() const { return m_imageSent; }
    int GetSelectedSession() const { return m_hSelectedSession.load(); }
    uint32_t GetPulldownFlags() const { return m_uPulldownFlags; }
    uint32_t GetPopupFlags() const { return m_uPopupFlags; }
    size_t GetCuaImageCount() const { return m_listCuaImages.size(); }
    const std::vector<CTelnetSessionEntry>& GetSessionEntries() const { return m_listSessionEntries; }
    const std::vector<CTelnetUserEntry>& GetUserEntries() const { return m_listUserEntries; }

private:
    // ITelnetInputSink, on the reader thread.
    void PostUnit(uint32_t id, uintptr_t wParam, intptr_t lParam, const std::string& text) override;
    void PostLogin(const std::string& userId, const std::string& password) override;
    void SendKey(uint32_t key) override;
    std::string Address() const override;
    // A text for the to-client thread, which takes it over.
    template <uint32_t Id>
    void PostText(const std::string& text);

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
    // The cursor goes to location: stored, written, and kept in the top
    // level of the CUA image stack.
    void PlaceCuaCursor(int location);
    // Writes text into an overlay image from 1-based row and column, cut at
    // the row's end.
    static void PutText(std::vector<uint32_t>& image, int row, int column, const std::string& text);
    static void PutBlanks(std::vector<uint32_t>& image, int row, int column, int count);
    // Misc, Help or Exit: three lines, a bit and a cursor (menus file).
    bool SendSmallPulldown(const void* box);
    // The session entries the Sessions pulldown shows, by row (placeholders
    // and rows past the last list row left out).
    std::vector<int> ShownSessionEntries() const;
    int ShownUserEntries() const;
    bool RedrawFromLevel(CTelnetCuaImage* level);
    void ClearSelection();
    void SelectPendingSession();
    void UserOperationResponse(const CAcpBuf& message);
    void RemoveAllCuaImages();
    const ITelnetSessionDirectory& Sessions() const;

    std::unique_ptr<CDeviceTcpip> m_device;
    CTelnetInput m_input;
    std::vector<uint32_t> m_imageComposite;
    std::vector<uint32_t> m_imageSent;
    std::vector<uint32_t> m_imageCua;
    std::vector<uint32_t> m_imagePopup;
    std::vector<uint32_t> m_imageBase;
    // The selected session by its handle (0: none). Written on the
    // to-client thread (and cleared by the session's detach on the
    // manager's thread), read on the reader thread.
    std::atomic<int> m_hSelectedSession{0};
    int m_nCursorLocation = 0;
    int m_nDummySessions = 0;
    int m_nPendingSessionIndex = 0;
    std::vector<CTelnetSessionEntry> m_listSessionEntries;
    std::vector<CTelnetUserEntry> m_listUserEntries;
    std::vector<std::unique_ptr<CTelnetCuaImage>> m_listCuaImages;
    std::atomic<bool> m_bCuaDisplayed{false};
    std::atomic<bool> m_bSessionActive{false};
    std::atomic<bool> m_bSelectPending{false};
    uint32_t m_uPulldownFlags = 0;
    uint32_t m_uPopupFlags = 0;
    ITelnetSessionDirectory* m_pSessions = nullptr;
    std::array<std::string, 4> m_hotKeys;
    // What the telnet notices last said of the connection of the session
    // m_hHostLinkSession (to-client thread).
    kvn::HostLinkState m_hostLink;
    int m_hHostLinkSession = 0;
    // The acceptance on the screen: none yet, awaiting the accepted
    // logon's answer (a terminal handed over), the pause after "Password
    // verified.", or the default screen shown.
    enum class LogonScreen { None, AwaitingAnswer, Pausing, Shown };
    std::atomic<LogonScreen> m_logonScreen{LogonScreen::None};
    uint32_t m_nLogonScreenTimer = 0; // to-client thread
    std::mutex m_logonScreenLock;
    std::condition_variable m_logonScreenShown;
    bool m_bReaderStopping = false; // under m_logonScreenLock
    void SetLogonScreen(LogonScreen state);
};
