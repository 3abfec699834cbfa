// Where a console window opens, for a screen's available area and frame.
#include "consol/console_placement.h"

#include <gtest/gtest.h>

namespace {

using kvn::consol::PlaceConsole;
using kvn::consol::PlaceMargins;
using kvn::consol::PlaceRect;
using kvn::consol::PlaceRequest;

// 1920 x 1080 less a 30-pixel panel at the top; openbox's frame.
constexpr PlaceRect kArea{0, 30, 1920, 1050};
constexpr PlaceMargins kFrame{1, 22, 1, 5};

TEST(ConsolePlacement, InsideTheAreaWithItsFrame)
{
    struct Case {
        const char* name;
        bool hasSaved;
        PlaceRect saved;
        int wantedWidth;
        int wantedHeight;
        bool hasLast;
        PlaceRect last;
        PlaceRect expected;
    };
    const Case cases[] = {
        // A console that asks for more than the screen fits the area whole.
        {"too big, no saved place", false, {}, 1840, 1100, false, {}, {1, 52, 1840, 1023}},
        {"fits, opens at the top left", false, {}, 800, 600, false, {}, {1, 52, 800, 600}},
        // The second console steps 25 pixels from the first.
        {"cascade", false, {}, 800, 600, true, {1, 52, 800, 600}, {26, 77, 800, 600}},
        // Filling the area: the next one is smaller by the step, inside.
        {"cascade of a full one", false, {}, 1918, 1023, true, {1, 52, 1918, 1023}, {26, 77, 1893, 998}},
        // No room left for a step: back to the top left.
        {"cascade wraps", false, {}, 800, 600, true, {1900, 1000, 800, 600}, {1, 52, 800, 600}},
        // A saved place wins, as it was when it fits.
        {"saved fits", true, {300, 200, 700, 500}, 1918, 1023, true, {1, 52, 800, 600}, {300, 200, 700, 500}},
        // A saved place partly off the screen is moved in, its size kept.
        {"saved off the bottom right", true, {1500, 900, 700, 500}, 0, 0, false, {}, {1219, 575, 700, 500}},
        {"saved off the top left", true, {-50, 0, 700, 500}, 0, 0, false, {}, {1, 52, 700, 500}},
        // A saved size bigger than the area is made as big as the area.
        {"saved too big", true, {0, 20, 1840, 1072}, 0, 0, false, {}, {1, 52, 1840, 1023}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaceRequest request;
        request.available = kArea;
        request.frame = kFrame;
        request.saved = c.hasSaved ? &c.saved : nullptr;
        request.wantedWidth = c.wantedWidth;
        request.wantedHeight = c.wantedHeight;
        request.minWidth = 200;
        request.minHeight = 150;
        request.last = c.hasLast ? &c.last : nullptr;
        const PlaceRect got = PlaceConsole(request);
        EXPECT_EQ(got, c.expected) << got.x << "," << got.y << " " << got.width << "x" << got.height;
        // Frame included, always within the area.
        EXPECT_GE(got.x - kFrame.left, kArea.x);
        EXPECT_GE(got.y - kFrame.top, kArea.y);
        EXPECT_LE(got.x + got.width + kFrame.right, kArea.x + kArea.width);
        EXPECT_LE(got.y + got.height + kFrame.bottom, kArea.y + kArea.height);
    }
}

} // namespace
