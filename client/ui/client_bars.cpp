// The Scripts and Users bars as empty bars of their templates.
#include "client/ui/rex_dlg.h"
#include "client/ui/user_control_dlg.h"

namespace {
constexpr int kMinWidth = 200;
constexpr int kMinHeight = 120;
} // namespace

CRexDlg::CRexDlg(QWidget* parent)
    : CKvnDlgBar(parent)
{
    SetBarKind(BAR_SCRIPTS);
    setMinimumSize(kMinWidth, kMinHeight);
}

CUserControlDlg::CUserControlDlg(QWidget* parent)
    : CKvnDlgBar(parent)
{
    SetBarKind(BAR_USERS);
    setMinimumSize(kMinWidth, kMinHeight);
}
