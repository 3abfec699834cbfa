/*
 * Builds console messages for tests in two ways: raw images, whose fields a test can make
 * disagree, and context messages filled field by field at fixed offsets. An image from ScreenImage
 * goes through Message to the factory, and the caller gives the result back with Release(1), as
 * the fuzz target does. RecordingFrame takes the window's place and keeps calls as counters and
 * strings to compare afterwards.
 */
#pragma once
// Helpers of the console tests: screen and context messages built byte by
// byte, and a frame that records what the console asked of it.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "consol/console_frame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace consoltest {

// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
inline void PutWord(std::vector<uint8_t>& v, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// A screen message image; length is cbLength (0: 48 + 4 x cells).
inline std::vector<uint8_t> ScreenImage(uint32_t msgid, uint16_t hSession, uint32_t cursor, uint32_t flags,
                                        uint32_t rows, uint32_t cols, uint32_t first,
                                        const std::vector<uint32_t>& cells, uint32_t count = 0xFFFFFFFF)
{
    std::vector<uint8_t> v;
    PutWord(v, 0);
    PutWord(v, msgid);
    // Twelve header words make 48 bytes, so three cells give 60. The length follows the cells
    // carried even when count says otherwise.
    PutWord(v, static_cast<uint32_t>(48 + 4 * cells.size()));
    PutWord(v, CAcp::MakeAcpHandle(hSession, 0));
    PutWord(v, 0);
    PutWord(v, 0);
    PutWord(v, cursor);
    PutWord(v, flags);
    PutWord(v, rows);
    PutWord(v, cols);
    PutWord(v, first);
    // 0xFFFFFFFF stands for the real number of cells; another value lets a test announce more or
    // fewer cells than follow.
    PutWord(v, count == 0xFFFFFFFF ? static_cast<uint32_t>(cells.size()) : count);
    for (uint32_t c : cells)
        PutWord(v, c);
    return v;
}

// The message of an image (null when the factory refuses it).
inline CAcpBuf* Message(const std::vector<uint8_t>& image)
{
    return CAcpBuf::CreateFromImage(nullptr, image, 1, CAcp::kAcpVersion);
}

// The setters take byte offsets into a 52-byte message: the keypad type at 48 is its last word,
// and the read-only flag at 44 is a single byte.
inline CAcpBuf* Context(bool valid, uint32_t rows, uint32_t cols, uint32_t keypad, uint32_t options = 0,
                        bool readOnly = false)
{
    CAcpBuf* msg = CAcpBuf::CreateByMessageId(ACP_RESPONSE_SELECTSESSION, 52, 0, 0, nullptr, 1);
    msg->SetU32(24, valid ? 1 : 0);
    msg->SetU32(32, options);
    msg->SetU32(36, rows);
    msg->SetU32(40, cols);
    msg->SetU8(44, readOnly ? 1 : 0);
    msg->SetU32(48, keypad);
    return msg;
}

inline uint32_t Cell(uint8_t ch, uint16_t attributes = 0x0007)
{
    // Cell('a') gives 0x00070061: bits 8 to 15 stay zero.
    return uint32_t{ch} | uint32_t{attributes} << 16;
}

class RecordingFrame : public kvn::consol::IConsoleFrame {
public:
    void Opened() override { ++opened; }
    void Redraw() override { ++redraws; }
    bool Beep() override
    {
        ++beeps;
        return true;
    }
    void ShowError(const std::string& title, const std::string& text) override { errors.push_back(title + "|" + text); }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void ScreenSizeChanged() override { ++sizeChanges; }
    void MoveWindow(const CSessionDescriptor&) override { ++moves; }
    bool GetPlacement(kvn::consol::ConsolePlacement& out) override
    {
        if (!hasPlacement)
            return false;
        out = placement;
        return true;
    }
    void Close() override { ++closes; }

    int opened = 0;
    int redraws = 0;
    int beeps = 0;
    int sizeChanges = 0;
    int moves = 0;
    int closes = 0;
    bool hasPlacement = true;
    // In field order: top 100, bottom 500, left 50, right 850, so 800 wide and 400 high.
    kvn::consol::ConsolePlacement placement{100, 500, 50, 850, "Win", 1, 0};
    std::vector<std::string> errors;
    std::vector<std::string> messages;
};

} // namespace consoltest
