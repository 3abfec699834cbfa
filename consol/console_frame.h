#pragma once
// What the console's document and thread ask of the window side (the frame
// and the view that draw the document and take the operator's input). The
// widget layer implements it; the console core calls it on the console's own
// thread. Every operation has a harmless default, so a console without
// widgets (tests, a console that never showed its frame) still runs.
#include <cstdint>
#include <string>

class CSessionDescriptor;

namespace kvn::consol {

// The frame's normal-position rectangle, show state and bar states, as a
// closing console records them.
struct ConsolePlacement {
    int32_t top = 0;
    int32_t bottom = 0;
    int32_t left = 0;
    int32_t right = 0;
    std::string windowSize; // "Min", "Max" or "Win"
    uint32_t statusBar = 0;
    uint32_t toolBar = 0;
};

class IConsoleFrame {
public:
    virtual ~IConsoleFrame() = default;
    // The select answer opened the document: show the frame with its first
    // update, fit the menus and limits to the keypad type; for a REXX console
    // read or derive its geometry.
    virtual void Opened() {}
    // The buffer changed: repaint from it.
    virtual void Redraw() {}
    // The default system beep; false when it failed.
    virtual bool Beep() { return true; }
    // An error box owned by the frame.
    virtual void ShowError(const std::string& title, const std::string& text) { (void)title, (void)text; }
    // A box without title (read-only refusals).
    virtual void ShowMessage(const std::string& text) { (void)text; }
    // Rows or columns changed (the view renews its font, the frame its sizes).
    virtual void ScreenSizeChanged() {}
    // The host connection's state changed (the document's GetHostLink): the
    // frame shows it beside the screen.
    virtual void HostLinkChanged() {}
    // Place the frame from the descriptor (Left, Top, Right, Bottom and
    // WindowSize "Min" or "Max").
    virtual void MoveWindow(const CSessionDescriptor& descriptor) { (void)descriptor; }
    // The frame's placement; false when it cannot be read (no frame shown).
    virtual bool GetPlacement(ConsolePlacement& out)
    {
        (void)out;
        return false;
    }
    // The console has shut down: close (destroy) the frame.
    virtual void Close() {}
};

} // namespace kvn::consol
