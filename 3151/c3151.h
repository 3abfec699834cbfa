#pragma once
// C3151: the 3151 ASCII display station on serial host sessions. The session
// feeds it every host byte; it keeps the screen cells, a private attribute
// plane with field marks and a one-line status row, answers the host's
// queries and turns operator keys into what a 3151 sends. Four emulation
// types (ES9000, AS/400, 3745, UNIX) differ in their turnaround character,
// operating mode, scrolling and status row.
#include "emul2/emul2.h"

#include <array>
#include <cstdint>
#include <vector>

// Receive states (m_eReceiveState).
enum E3151_RECEIVE_STATE : int {
    E3151_RECEIVED_CHARACTER = 1,
    E3151_RECEIVED_CREATE_VIEWPORT,
    E3151_RECEIVED_CREATE_ONE_VIEWPORT,
    E3151_RECEIVED_CREATE_TWO_VIEWPORTS,
    E3151_RECEIVED_CREATE_THREE_VIEWPORTS,
    E3151_RECEIVED_DEFAULT_FIELD_ATTRIBUTE,
    E3151_RECEIVED_ESC_AMPERSAND,
    E3151_RECEIVED_ESC_DOLLAR,
    E3151_RECEIVED_ESC_DOUBLEQUOTE,
    E3151_RECEIVED_ESC_EXCLAMATION,
    E3151_RECEIVED_ESC_NINE,
    E3151_RECEIVED_ESC_PERCENT,
    E3151_RECEIVED_ESC_POUND,
    E3151_RECEIVED_ESC_SPACE,
    E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS,
    E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM1,
    E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM2,
    E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM3,
    E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS,
    E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM1,
    E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM2,
    E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM3,
    E3151_RECEIVED_FIELD_ATTRIBUTE_VISIBLE_RENDITIONS,
    E3151_RECEIVED_IGNORE_TO_ESCAPE,
    E3151_RECEIVED_INSERT_CHARACTER,
    E3151_RECEIVED_LOAD_PROGRAMMABLE_FUNCTION_KEY,
    E3151_RECEIVED_OIA_DIVIDER_LINE,
    E3151_RECEIVED_PARTITION_SEPARATOR_LINE,
    E3151_RECEIVED_PRINT_KEY_ATTENTION,
    E3151_RECEIVED_RESET_KEY_ATTENTION,
    E3151_RECEIVED_SELECT_CHARACTER_SETG0,
    E3151_RECEIVED_SELECT_CHARACTER_SETG1,
    E3151_RECEIVED_SET_BUFFER_ADDRESS,
    E3151_RECEIVED_SET_BUFFER_ADDRESS_PARM1,
    E3151_RECEIVED_SET_CHARACTER_ATTRIBUTE,
    E3151_RECEIVED_SET_CHARACTER_ATTRIBUTE_PARM1,
    E3151_RECEIVED_SET_CONTROL1,
    E3151_RECEIVED_SET_CONTROL1_PARM1,
    E3151_RECEIVED_SET_CONTROL1_PARM2,
    E3151_RECEIVED_SET_CONTROL2,
    E3151_RECEIVED_SET_CONTROL2_PARM1,
    E3151_RECEIVED_SET_CONTROL2_PARM2,
    E3151_RECEIVED_SET_CONTROL3,
    E3151_RECEIVED_SET_CONTROL3_PARM1,
    E3151_RECEIVED_SET_CONTROL3_PARM2,
    E3151_RECEIVED_SET_CONTROL4,
    E3151_RECEIVED_SET_CONTROL4_PARM1,
    E3151_RECEIVED_SET_CONTROL5,
    E3151_RECEIVED_SET_CONTROL5_PARM1,
    E3151_RECEIVED_SET_CONTROL5_PARM2,
    E3151_RECEIVED_SET_CONTROL5_PARM3,
    E3151_RECEIVED_SET_CONTROL5_PARM4,
    E3151_RECEIVED_SET_CONTROL6,
    E3151_RECEIVED_SET_CONTROL6_PARM1,
    E3151_RECEIVED_SET_CONTROL6_PARM2,
    E3151_RECEIVED_SET_CONTROL6_PARM3,
    E3151_RECEIVED_SET_CONTROL6_PARM4,
    E3151_RECEIVED_SET_CONTROL7,
    E3151_RECEIVED_SET_CONTROL7_PARM1,
    E3151_RECEIVED_SET_CONTROL7_PARM2,
    E3151_RECEIVED_SET_CONTROL7_PARM3,
    E3151_RECEIVED_SET_CURSOR_ADDRESS,
    E3151_RECEIVED_SET_CURSOR_ADDRESS_PARM1,
    E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY,
    E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY_PARM1,
    E3151_RECEIVED_SET_FIELD_ATTRIBUTE,
    E3151_RECEIVED_SET_FIELD_ATTRIBUTE_PARM1,
    E3151_RECEIVED_SET_FIELD_ATTRIBUTE_PARM2,
    E3151_RECEIVED_ESCAPE,
    E3151_RECEIVED_WRITE_HOST_MESSAGE,
    E3151_RECEIVED_WRITE_HOST_MESSAGE_ESCAPE,
};

// The 3151 emulation types (m_n3151Type).
enum : int {
    E3151_TYPE_UNKNOWN = 0,
    E3151_TYPE_AS400 = 1,
    E3151_TYPE_ES9000 = 2,
    E3151_TYPE_3745 = 3,
    E3151_TYPE_UNIX = 4,
};

// Parameter bytes of the sequence being received, by index.
inline constexpr int E3151PARMS_SIZE = 113;
inline constexpr int E3151PARMS_FKEY_TEXT = 32; // chFunctionKeyText: 64 characters and a NUL
inline constexpr int E3151PARMS_FKEY_TEXT_MAX = 64;
struct E3151PARMS {
    uint8_t bytes[E3151PARMS_SIZE] = {};
};

inline constexpr int E3151_SCREEN_CELLS = 1920;    // the 24-row screen
inline constexpr int E3151_LOCATION_MAX = 2080;    // the farthest a location may run
inline constexpr int E3151_HOST_MESSAGE_CELLS = 320;
inline constexpr int E3151_HOST_MESSAGE_USED = 80;

class C3151 : public CEmul2 {
public:
    C3151();
    ~C3151() override;

    // Creates the object for the session from its configured session type
    // (15 ES9000, 16 AS/400, 17 3745, 27 UNIX); 0 on success.
    static int Create(CEmulBase* session);

    bool Init(const char* readyText) override;
    int Keyput(int key, int reserved) override;
    void SetType(const char* name) override;
    int Process() override;
    int ReportMemory(int marker) override;

    // The session's cursor hook: records a moved location for the host's
    // cursor-address query; true when a new location was recorded.
    bool UpdateCursorAddress();
    bool ShowCursorPosition();

    bool WriteHostMessage(int count);
    bool Set3151OperatingMode(const char* text);
    bool Set3151TransparentMode(const char* text);
    bool Set3151Message(const char* text);
    bool Set3151InsertMode(const char* text);
    bool Set3151TraceMode(const char* text);
    void ClearMemory();

    int Get3151Type() const { return m_n3151Type; }
    void Set3151Type(int type) { m_n3151Type = type; }
    void SetTurnaroundChar(uint8_t ch) { m_chTurnaroundChar = ch; }
    int GetBufferLocation() const;
    void SetBufferLocation(int location);

    // Attribute-plane entry of a screen position; the default attribute off
    // the screen.
    int PlaneAttribute(int location) const;

    uint8_t m_bKeyboardLocked = 0;
    uint8_t m_bAutoScroll = 0;
    uint8_t m_bHostMessageMode = 0;
    std::vector<uint32_t> m_arrHostMessage;
    uint8_t m_chTurnaroundChar = 0;
    char m_chOperatingMode = 'E';
    char m_achTabStops[LINE_LEN] = {};
    uint8_t m_achKeyedData[E3151_SCREEN_CELLS + 1] = {};
    uint32_t m_adwAttributes[E3151_SCREEN_CELLS] = {};
    int m_bBufferAddressing = 0;
    int m_iLastCursorLoc = 0;
    int m_n3151Type = E3151_TYPE_UNKNOWN;
    E3151PARMS* m_pParms = nullptr;
    int* m_pAddress = nullptr; // buffer row, buffer column, cursor row, cursor column
    int m_eReceiveState = E3151_RECEIVED_CHARACTER;

private:
    enum { kBufferRow = 0, kBufferCol = 1, kCursorRow = 2, kCursorCol = 3 };
    uint8_t& Parm(int index) { return m_pParms->bytes[index]; }

    // Receive machine (c3151.cpp).
    int ProcessCharacter(int ch);
    int DisplayCharacter(int ch);
    int ProcessHostMessage(int ch);
    int ProcessHostMessageEscape(int ch);
    int ProcessParameter(int ch);
    int AppendLineText(int ch);
    bool MoveTo(int location);
    bool BlockAddressing() const { return m_chOperatingMode == 'B' && m_bBufferAddressing == 1; }
    int HostMessageLength() const;
    void WriteStatus(int column, const char* text, bool typeIndependent);
    void BlankPosition(int location);
    void SetPlane(int location, uint32_t attribute);
    int DefaultAttribute() const { return m_pEmul->m_wDefaultAttr; }

    // Escape sequences (c3151_escape.cpp).
    int ProcessEscape(int ch);
    int ProcessSecondLevel(int state, int ch);
    int EscSpace(int ch);
    int EscExclamation(int ch);
    void Reply(std::initializer_list<uint8_t> bytes);
    void LoadFunctionKeyByte(int ch);
    int Rendition();
    bool BackTab();
    bool ClearPage();
    bool DeleteCharacter();
    bool DeleteLine();
    bool EraseEOF();
    bool EraseEOP();
    bool EraseInput();
    bool ExtendedSetBufferAddress();
    bool ExtendedSetCursorAddress();
    bool ForwardTab();
    bool InsertCharacter();
    bool InsertLine();
    bool LoadProgrammableFunctionKey();
    bool NextLine();
    bool ReadAll();
    bool SendCursorAddressResponse();
    bool SetBufferAddress();
    bool SetCharacterAttribute();
    bool SetControl1();
    bool SetControl2();
    bool SetControl3();
    bool SetControl4();
    bool SetControl5();
    bool SetControl6();
    bool SetControl7();
    bool SetCursorAddress();
    bool SetDefaultFunctionKey();
    bool SetFieldAttribute();
    bool FormattedPage() const;
    bool ComputeAddress(int row, int col, bool extended, int* location);
    bool PlainAddress(int* row, int* col, int* location);
    bool ExtendedAddressTo(bool buffer);
    void LogControl(int first, int count, bool lastOptional);

    // Keyboard (c3151_keys.cpp).
    int KeyEscapePending(int key);
    int KeyCharMode(int key);
    int KeyBlockMode(int key);
    int KeyTo3151Code(int key);
    int TypeBlockCharacter(int key);
    int SendKeyedData();
    void TabBlock();
    void BackTabBlock();
    bool ProtectedForTyping(int location) const;
};
