#pragma once
// The tracking limits of the client's dialog bars, from the width of the
// screen the bar is on (the same width serves the vertical limits):
// minimum width w / 6, minimum height w / 7 (w / 5 for the Scripts bar),
// maximum width w, maximum height two thirds of w.
#include <QScreen>
#include <QSize>
#include <QWidget>

struct BarTrackingLimits {
    QSize minimum;
    QSize maximum;
};

inline BarTrackingLimits TrackingLimitsForScreenWidth(int screenWidth, bool scriptsBar)
{
    const int w = screenWidth;
    return {QSize(w / 6, scriptsBar ? w / 5 : w / 7), QSize(w, static_cast<int>(w * 0.6666666666666666))};
}

// Sets a bar's minimum and maximum size for the screen it is on (a bar not
// on a screen yet keeps its own).
inline void ApplyBarTrackingLimits(QWidget& bar, bool scriptsBar)
{
    QScreen* scr = bar.screen();
    if (!scr)
        return;
    const BarTrackingLimits limits = TrackingLimitsForScreenWidth(scr->geometry().width(), scriptsBar);
    bar.setMinimumSize(limits.minimum);
    bar.setMaximumSize(limits.maximum);
}
