#pragma once
// Where a console window opens: inside the screen's available area (the
// screen less its panels), with the window manager's frame counted. A saved
// place and size win, made smaller and moved in as far as the area needs;
// without one the console takes the size it asks for, up to the area, and
// opens 25 pixels right of and below the last console opened (at the area's
// top left when there is none, or when there is no room for it there).
// Plain numbers: the window's own rectangle, without its frame.
namespace kvn::consol {

struct PlaceRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PlaceRect&) const = default;
};

// The window manager's frame around a window: title bar and borders.
struct PlaceMargins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

inline constexpr int kConsoleCascadeStep = 25;

struct PlaceRequest {
    PlaceRect available;      // the screen's available geometry
    PlaceMargins frame;       // the frame the window manager adds
    const PlaceRect* saved = nullptr;    // the session's saved window, or none
    int wantedWidth = 0;      // the size the console asks for without one
    int wantedHeight = 0;
    int minWidth = 0;         // never smaller than this
    int minHeight = 0;
    const PlaceRect* last = nullptr;     // the last console opened, or none
};

// The window's rectangle (without its frame).
PlaceRect PlaceConsole(const PlaceRequest& request);

} // namespace kvn::consol
