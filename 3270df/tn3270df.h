#pragma once
// CTN3270DF: the 3270 display station of one TN3270 or TN3270E host session.
// It keeps the presentation space (CTn3270Space), reads the host's records
// from the session's receive buffer, draws the space into the session's
// cells after every write, translates between EBCDIC and the machine code
// page, and builds the inbound messages it sends.
//
// Files: tn3270df.cpp (object, life cycle, code pages, sending, dumps),
// tn3270df_render.cpp (drawing into the cells), tn3270df_stream.cpp (the
// host's records).
#include "3270df/tn3270_output.h"
#include "3270df/tn3270_space.h"
#include "emul2/emul2.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kvn::tn3270 {

// Session values the emulator sets.
inline constexpr int kTn3270eMode = 2355; // records carry the TN3270E header
inline constexpr int kTn3270Mode = 1576;  // plain TN3270 records
inline constexpr int kStartState = 402;   // the session's negotiation start state
inline constexpr int kHostMessageEntries = 528;

// Cell attribute word bits this emulator composes.
inline constexpr uint16_t kCellBlink = 0x100;
inline constexpr uint16_t kCellUnderscore = 0x200;
inline constexpr uint16_t kCellNonDisplay = 0x400;
inline constexpr uint16_t kCellDupXor = 0x208;

// Attention identifiers.
inline constexpr uint8_t kAidNone = 0x60;
inline constexpr uint8_t kAidEnter = 0x7D;
inline constexpr uint8_t kAidPA1 = 0x6C;
inline constexpr uint8_t kAidPA2 = 0x6E;
inline constexpr uint8_t kAidPA3 = 0x6B;
inline constexpr uint8_t kAidClear = 0x6D;
// PA1, PA2, PA3 and CLEAR send no cursor address and no data.
constexpr bool IsShortReadAid(uint8_t aid)
{
    return aid == kAidPA1 || aid == kAidPA2 || aid == kAidPA3 || aid == kAidClear;
}
// The AID of PF1 to PF24.
uint8_t PfAid(int number);

} // namespace kvn::tn3270

class CTrace;

class CTN3270DF : public CEmul2, public CTn3270Space {
public:
    CTN3270DF();
    ~CTN3270DF() override;

    bool Init(const char* readyText) override;
    // Reads the record the session has put at iResume for m_nRecordLen bytes.
    int Process() override;
    int ReportMemory(int marker) override;

    // Size by the session's terminal type (copied into m_szTermType).
    void setAltScreenSize(bool useDefault);
    // The colour word of a field by its attribute byte.
    uint16_t GetDefaultColor(uint8_t attribute) const;
    // Draws the buffers into the session's cells, the whole screen; the
    // process result flags. dump: log the screen rows at trace level
    // afterwards.
    int RenderScreen(bool dump = true);
    // A write that changes only characters, on a screen as the last drawing
    // left it, is drawn over the positions it touched, with the same cells
    // as a whole drawing (false: every write draws the whole screen).
    bool m_bDrawTouched = true;
    // Logs the presentation space's rows (non-display positions as blanks).
    void ScreenDump(const uint8_t* characters);

    // Logs a block as a hex and character dump (16 bytes a line) at trace
    // level; a byte whose mask byte is non-zero shows as "**" and "*".
    void IOTrace(const char* name, const uint8_t* data, int length, const uint8_t* mask = nullptr);
    static std::string FormatIOTraceLine(unsigned offset, const uint8_t* bytes, int count,
                                         const uint8_t (&ebcdicToAcp)[256], const uint8_t* mask);

    // Sends m_output: traced as "SEND", journalled and written to the host,
    // with the bytes taken from non-display positions hidden in the trace and
    // the journal. A message that did not fit is not sent (logged); false.
    bool SendOutput();

    void InitTables();
    void InitCodePage(int ebcdicPage, int machinePage);
    uint8_t ConvertGraphicsEscape(uint8_t byte, int machinePage) const;
    uint8_t ConvertAp(uint8_t byte, int machinePage) const;

    char m_chEyeCatcherTN3270[16];
    std::vector<uint32_t> m_arrHostMessage;
    uint8_t m_byAid = 0; // AID of the last inbound message
    uint8_t m_byWcc = 0; // WCC of the last write command
    // The host record being parsed: the session's receive buffer, the parse
    // offset and the record's end.
    uint8_t* m_pStream = nullptr;
    int m_iStreamPos = 0;
    int m_iStreamEnd = 0;
    CTn3270Output m_output; // the inbound message being built
    uint8_t m_abAcpToEbcdic[256] = {};
    uint8_t m_abEbcdicToAcp[256] = {};
    uint8_t m_bInsertMode = 0;
    uint8_t m_abOrderTable[256] = {};

    int Keyput(int key, int option) override;
    int MouseClick(int click, int option) override;

    // Inbound messages: the start (header, AID, cursor, optional IAC EOR),
    // the read-modified data and the read-buffer data; each returns the
    // message length so far.
    int Build3270SendBfr(uint8_t aid, int cursor, bool addIacEor);
    int BuildReadModBuff(int length);
    int BuildReadBufferData(int length);
    void Tab();
    void BackTab();
    // Writes a text into the status row from column 10 (character halves).
    void SetOiaText(const char* text);

protected:
    // The records of one process call; process result flags.
    int ProcessStream();

private:
    // The write stream.
    // At a true IAC EOR (each holds an IAC byte at its position).
    bool AtEor() const
    {
        return m_iStreamPos < m_iStreamEnd && m_pStream[m_iStreamPos] == 0xFF && EorAt(m_iStreamPos);
    }
    bool EorAt(int position) const;
    bool Take(uint8_t* byte);
    bool TakeAddress(int* address);
    void UndoubleIac();
    void Erase();
    int Write(uint8_t command);
    // The run of data characters at the stream position, up to the next
    // order, IAC EOR or the record's end; lastChar and lastField carry the
    // last position stored and its field attribute between runs.
    void WriteCharacters(int& lastChar, int& lastField);
    bool Order(uint8_t order);
    int StoreAddress();
    bool SkipToEor();
    int Command();
    void SetExtPair(int position, uint8_t type, uint8_t value);
    void StoreChar(int position, uint8_t ch);
    void ReadBufferReply();
    void ReadModifiedReply(bool all);
    // The keyboard.
    int Aid(uint8_t aid, bool shortRead);
    int Clear();
    int Reset();
    int EnterChar(uint8_t ch);
    int DeleteChar();
    int EraseEof();
    int EraseInput();
    void NewLineKey();
    int Refuse(const char* text);
    int Redraw();
    int NextFieldAttr(int from, int to) const;

    // IAC EOR positions of the record after undoubling.
    std::vector<int> m_eorPositions;

    // Drawing (tn3270df_render.cpp). The walk's state at a position: the
    // field's colour word and default, the last field attribute and its
    // extended attributes.
    struct DrawState {
        uint16_t word = 0;
        uint16_t fieldDefault = 0;
        int lastAttr = -1;
        uint32_t fieldExt = 0;
    };
    // The drawing at the end of a write: over the positions it touched when
    // it may, else the whole screen.
    int RenderWrite();
    int Draw(CTrace& trace, bool dump, bool written);
    void DrawPositions(CTrace& trace, int from, int to, int drawable, DrawState& state, bool& unknown);
    // The walk's state on reaching a position, from the field attributes
    // before it; true when no attribute comes before it.
    bool StateAt(int position, DrawState& state) const;
    // Whether the cells and field attributes (modified tags aside) are still
    // as the last drawing left them, with the same default attribute.
    bool DrawnScreenHolds() const;
    // Notes what was drawn; settle: positions were left that a drawing
    // would draw differently, so the next write draws the whole screen.
    void KeepDrawn(int drawable, bool whole, bool settle);
    // The write in progress may be drawn over its positions (set at its
    // start, cleared by anything that changes a field), and the positions it
    // changed.
    void BeginWriteDrawing(bool erase);
    void Touch(int first, int last)
    {
        m_iTouchedFirst = std::min(m_iTouchedFirst, first);
        m_iTouchedLast = std::max(m_iTouchedLast, last);
    }
    bool m_bDrawRange = false;
    int m_iTouchedFirst = 0;
    int m_iTouchedLast = -1;
    // What the last drawing left: the cells and field attributes as drawn
    // and the default attribute; m_bDrawAll: the next write draws the whole
    // screen (after keys, NVT data, a new start, or positions to settle).
    std::vector<uint32_t> m_drawnCells;
    std::vector<uint8_t> m_drawnAttrs;
    int m_nDrawnDefaultAttr = -1;
    bool m_bDrawAll = true;
};
