#pragma once
// The About box of a program with a window: the product's name, the version
// and the build stamp of the program's version block, and its copyright, in
// a box wide enough for its whole title.
#include <QString>

class QDialog;
class QWidget;

// The texts the box shows, one a line.
QString AboutText(const QString& product);

// Opens the box window-modal over the parent (it deletes itself when
// closed) and returns it.
QDialog* OpenAboutBox(QWidget* parent, const QString& product);
