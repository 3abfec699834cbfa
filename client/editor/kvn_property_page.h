#pragma once
// CKvnPropertyPage: the base of the pages of the client's own configuration
// sheet. A sheet made of these pages shows no Help button for them.
#include "client/editor/kvn_property_sheet.h"

class CKvnPropertyPage : public CKvnSheetPage {
public:
    explicit CKvnPropertyPage(QWidget* parent = nullptr)
        : CKvnSheetPage(parent)
    {
    }
};
