#pragma once
// The one application object of a widget test program, on Qt's offscreen
// platform, made by the first test that needs it.
#include <QApplication>

namespace kvn_test {

inline QApplication& GuiTestApp()
{
    static int argc = 1;
    static char name[] = "kvn_gui_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

} // namespace kvn_test
