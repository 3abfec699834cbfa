#pragma once
// Screen images and updates: one layout shared by ACP_OUTPUT_DELTA (what the
// server sends for every screen change), ACP_OUTPUT_FULLSCREEN and
// ACP_OUTPUT_FULLSCREEN_DELTA (the client's own whole-screen forms).
//
//   24 cursor cell index   28 flags   32 rows   36 columns
//   40 first cell carried  44 cell count   48 cells (character, attributes)
#include "acp/acp.h"
#include "acp/acp_buf.h"

#include <cstdint>
#include <span>
#include <vector>

// Flags of a screen update.
enum : uint32_t {
    ACP_SCREEN_BELL = 1,      // sound the bell once
    ACP_SCREEN_NOCURSOR = 2,  // the screen is not cursor capable
};

// Attribute bit of a folded whole-screen cell that carries nothing: the
// displayed cell stays as it is.
inline constexpr uint16_t ACP_CELL_UNCHANGED = 0x2000;

// The fields of a screen update; a cell is a character and its attributes.
struct AcpScreenUpdate {
    uint32_t cursor = 0;
    uint32_t flags = 0;
    uint32_t rows = 0;
    uint32_t cols = 0;
    uint32_t first = 0;
    std::vector<AcpKeyCell> cells;
};

class CAcpFullScreen : public CAcpBuf {
public:
    static constexpr uint32_t kFixedPart = 48;
    // Room of the largest screen: 3696 cells (28 rows of 132) behind the
    // fixed part.
    static constexpr uint32_t kMaxCells = 3696;
    static constexpr uint32_t kMaxLength = kFixedPart + kMaxCells * 4;
    using CAcpBuf::CAcpBuf;

    // True when first + count <= rows * cols <= 3696.
    static bool IsValidUpdate(const AcpScreenUpdate& update);
    // A message of msgid (one of the three screen ids) carrying update;
    // null when the update breaks the limits above or there is no storage.
    static CAcpBuf* CreateScreenUpdate(uint32_t msgid, uint32_t hAcp, const AcpScreenUpdate& update,
                                       CAcpQueueSet* set = nullptr, int32_t refCount = 1);
    // Reads any of the three screen messages. False (logged) unless
    // 48 + 4 * count == cbLength and first + count <= rows * cols <= 3696:
    // such a message is dropped.
    static bool ReadScreenUpdate(const CAcpBuf& msg, AcpScreenUpdate& update);
    // The same check and reading over a received image (header first, at
    // least its cbLength bytes); update's cell storage is reused.
    static bool ReadScreenImage(std::span<const uint8_t> image, AcpScreenUpdate& update);
};

// Folds the updates of one session into one whole-screen image, as a client
// does when it cannot keep up: every cell starts as ACP_CELL_UNCHANGED, each
// update's cells are copied to their places, the cursor and the cursor flag
// come from the latest update and the bell accumulates. An update with
// another screen size starts the fold again.
class CAcpScreenFold {
public:
    // False for an update that breaks the screen limits (it is left out).
    bool Apply(const AcpScreenUpdate& update);
    bool IsEmpty() const { return m_image.cells.empty(); }
    // The whole screen (first 0, rows * cols cells).
    const AcpScreenUpdate& Image() const { return m_image; }
    void Clear() { m_image = AcpScreenUpdate{}; }

private:
    AcpScreenUpdate m_image;
};
