#pragma once
// CKvnPropertyPage: the base of the pages of the client's own configuration
// sheet. A sheet made of these pages shows no Help button for them.
#include <QWidget>

class CKvnPropertyPage : public QWidget {
public:
    explicit CKvnPropertyPage(QWidget* parent = nullptr)
        : QWidget(parent)
    {
    }
    // Whether the page asks its sheet for a Help button.
    virtual bool HasHelpButton() const { return false; }
};
