// The Scripts bar as an empty bar of its template.
#include "client/ui/rex_dlg.h"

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
