#pragma once
// CTandem: the Tandem 6530 terminal, in conversational mode (a scrolling
// text terminal whose host messages end with ETX and a block check) and in
// block mode (a page of fields written through buffer addresses, STX..ETX
// frames, replies framed with SOH or STX and a block check). Eight pages of
// field attributes, seven pages of off-screen memory, status and
// identification replies, 6530 key frames.
#include "emul2/emul2.h"

#include <string>
#include <vector>

inline constexpr int TANDEM_PAGES = 8;
inline constexpr int TANDEM_PAGE_CELLS = 1920;
inline constexpr int TANDEM_MEMORY_PAGES = 7;
inline constexpr int TANDEM_FRAME_MAX = 1024;
inline constexpr int TANDEM_READ_FRAME_MAX = 1820;

class CTandem : public CEmul2 {
public:
    using EscHandler = int (CTandem::*)(int ch);

    CTandem();
    ~CTandem() override;

    static int Create(CEmulBase* session);
    // The reply a command-mode reset sends (set by the giveFn entry).
    static void SetResetReply(const std::string& reply);

    bool Init(const char* readyText) override;
    int Keyput(int key, int reserved) override;
    int Process() override;
    // The frame layer in front of Process: STX..ETX frames with their check.
    int ProcessFrame();

    void Reset();

    char m_chMode = 'C';
    uint8_t m_bKeyboardLocked = 0;
    uint8_t m_bProtectSubmode = 0;
    uint8_t m_bReplied = 0;
    uint8_t m_bFlagM = 0;
    int m_nCheck = 0;
    int m_nSavedCheck = 0;
    int m_nWritePage = 1;
    int m_nDisplayPage = 1;
    int m_iBufferAddr = 0;
    int m_iAddrRow = 0;
    int m_iRangeStart = 0;
    uint8_t m_bReadAll = 0;
    uint8_t m_abTabs[LINE_LEN] = {};
    uint8_t m_abAttr[TANDEM_PAGES][TANDEM_PAGE_CELLS] = {};
    std::vector<uint32_t> m_aPages;
    int m_aSavedCursor[TANDEM_PAGES] = {};
    int m_iMemPos = 0;
    int m_iMemTop = 0;
    int m_iViewPos = 0;
    int m_iViewEnd = 0;
    uint8_t m_achFrame[TANDEM_FRAME_MAX] = {};
    int m_nFramePos = 0;
    int m_nFrameState = 0;
    int m_nFrameCheck = 0;
    EscHandler m_pfnEsc = nullptr;
    int m_nEscCount = 0;

private:
    int& VideoAttr() { return m_nWork1; }
    int MapAttribute(int fieldAttr, bool* usesDefault) const;
    void Status(int column, char ch);
    char StatusAt(int column) const;

    // Cells of a page: the screen for the shown page, else its page memory.
    uint32_t* PageCell(int page, int cell);
    uint32_t ReadCell(int page, int cell) const;
    void WriteCell(int page, int cell, int ch, int attribute);
    void BlankRange(int page, int from, int to, bool removeProtected);
    void ClearPageMemory();
    void SavePage(int page);
    void LoadPage(int page);

    int Control(int ch);
    int Character(int ch);
    int EscapeByte(int ch);
    int Begin(EscHandler handler);
    void NewLineHandling();
    void MemoryAdvanceRow();
    void SwitchMode(char mode);
    void ProtectSubmode(bool on);

    // Multi-byte handlers (1: more bytes; other values end the sequence).
    int EscIdle(int ch);
    int EscSoh(int ch);
    int EscSetBufferAddress(int ch);
    int EscSetCursor(int ch);
    int EscStartField(int ch);
    int EscStartFieldExtended(int ch);
    int EscFieldAttribute(int ch);
    int EscVideoAttribute(int ch);
    int EscWritePage(int ch);
    int EscDisplayPage(int ch);
    int EscClearRange(int ch);
    int EscReadWithAddress(int ch);
    int EscHyphen(int ch);
    int EscSkipToCr(int ch);
    int EscSkipOne(int ch);
    int EscParameters(int ch);
    int StartField(int attrByte, int flags);

    // Replies and block reads.
    void SendSoh(const std::string& body, bool block);
    void BlockRead(int from, int to, bool all);
    int NextUnprotectedField(int from) const;
    int PreviousUnprotectedField(int from) const;
    int FirstUnprotectedField() const;
    int LastUnprotectedField() const;

    // Keyboard.
    int KeyFunction(int code);
    int KeyConversational(int key);
    int KeyBlock(int key);
    void ShowView(int topRow);

    // Collected bytes of the current sequence, the ESC - number and row.
    uint8_t m_achEsc[8] = {};
    int m_nHyphenValue = 0;
    int m_nHyphenRow = -1;
    bool m_bHyphenDigits = false;
    std::vector<uint32_t> m_liveScreen; // the live screen while the operator views the scroll-back
    static std::string s_resetReply;
};
