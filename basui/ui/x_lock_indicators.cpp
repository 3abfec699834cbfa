/*
 * Reads the lock lights from the X server in three steps: take the display Qt opened, resolve the
 * indicator names to bit positions, and test those bits in the current state. The positions stay
 * in a static between calls and are looked up again when the display pointer differs.
 */
#include "basui/ui/x_lock_indicators.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/XKBlib.h>

namespace {

// Index of a named indicator in the XKB indicator state; -1 when the
// keyboard has no such indicator.
int IndicatorIndex(Display* display, const char* name)
{
    // True asks for an existing atom without creating one, so a name unknown to the server gives
    // None.
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None)
        return -1;
    int index = -1;
    Bool state = False;
    if (!XkbGetNamedIndicator(display, atom, &index, &state, nullptr, nullptr))
        return -1;
    return index;
}

struct Indices {
    Display* display = nullptr;
    int caps = -1;
    int num = -1;
    int scroll = -1;
};

} // namespace

bool ReadXLockIndicators(bool& caps, bool& num, bool& scroll)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return false;
    // The indicator names are looked up once per display.
    static Indices indices;
    if (indices.display != display) {
        indices.display = display;
        indices.caps = IndicatorIndex(display, "Caps Lock");
        indices.num = IndicatorIndex(display, "Num Lock");
        indices.scroll = IndicatorIndex(display, "Scroll Lock");
    }
    unsigned int state = 0;
    if (XkbGetIndicatorState(display, XkbUseCoreKbd, &state) != Success)
        return false;
    // An index of -1 reads as off, and the range test keeps the shift within the 32 bits of the
    // state. Index 1 tests mask 2.
    auto on = [state](int index) { return index >= 0 && index < 32 && (state & (1u << index)) != 0; };
    caps = on(indices.caps);
    num = on(indices.num);
    scroll = on(indices.scroll);
    return true;
}
