// Where a console window opens.
#include "consol/console_placement.h"

#include <algorithm>

namespace kvn::consol {

PlaceRect PlaceConsole(const PlaceRequest& r)
{
    const PlaceMargins& f = r.frame;
    // The window's own rectangle may range over the area less the frame.
    const int left = r.available.x + f.left;
    const int top = r.available.y + f.top;
    const int right = r.available.x + r.available.width - f.right;    // one past
    const int bottom = r.available.y + r.available.height - f.bottom; // one past
    const int roomWidth = std::max(1, right - left);
    const int roomHeight = std::max(1, bottom - top);
    const int minWidth = std::min(std::max(1, r.minWidth), roomWidth);
    const int minHeight = std::min(std::max(1, r.minHeight), roomHeight);

    PlaceRect out;
    if (r.saved && r.saved->width > 0 && r.saved->height > 0) {
        out = *r.saved;
    } else {
        out.width = r.wantedWidth > 0 ? r.wantedWidth : roomWidth;
        out.height = r.wantedHeight > 0 ? r.wantedHeight : roomHeight;
        out.x = left;
        out.y = top;
        if (r.last) {
            // Cascaded from the last console, smaller where the area ends,
            // but back at the top left once a step leaves too little room.
            const int x = r.last->x + kConsoleCascadeStep;
            const int y = r.last->y + kConsoleCascadeStep;
            if (x >= left && y >= top && right - x >= minWidth && bottom - y >= minHeight) {
                out.x = x;
                out.y = y;
                out.width = std::min(out.width, right - x);
                out.height = std::min(out.height, bottom - y);
            }
        }
    }
    out.width = std::clamp(out.width, minWidth, roomWidth);
    out.height = std::clamp(out.height, minHeight, roomHeight);
    out.x = std::clamp(out.x, left, right - out.width);
    out.y = std::clamp(out.y, top, bottom - out.height);
    return out;
}

} // namespace kvn::consol
