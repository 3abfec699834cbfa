/*
 * Dresses a base message box for a script's message: caption, icon and two name rows. The
 * constructor only keeps the shortened names; the widgets appear in OnInitDialog, which adds the
 * rows, runs the base's initialisation and then sets caption and icon. The message kind decides
 * the caption alone, while the icon follows the base's m_nColourKind, so the two vary
 * independently.
 */
#include "client/ui/rexx_msg_box.h"

#include "log/trace.h"

#include <QFormLayout>
#include <QLabel>
#include <QLayout>
#include <QStyle>
#include <QVBoxLayout>

namespace {

QString Latin1(const std::string& s)
{
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

QStyle::StandardPixmap IconOf(int iconId)
{
    switch (iconId) {
    case CRexxMsgBox::IDI_TEMPLATE: return QStyle::SP_MessageBoxInformation;
    case CRexxMsgBox::IDI_YELLOW: return QStyle::SP_MessageBoxWarning;
    default: return QStyle::SP_MessageBoxCritical;
    }
}

} // namespace

// A name within its limit is kept whole, an empty one included; a script name of 300 bytes keeps
// its first 254.
CRexxMsgBox::CRexxMsgBox(uint32_t kind, const std::string& scriptName, const std::string& serverName,
                         const std::string& text, uint32_t key, QWidget* parent)
    : CKvnMsgBox(IDD_KVN_ERROR, text, key, parent)
    , m_nKind(kind)
    , m_strScriptName(scriptName.substr(0, kMaxScript))
    , m_strServerName(serverName.substr(0, kMaxServer))
{
    setObjectName(QString::number(IDD));
}

int CRexxMsgBox::BoxKindOf(uint32_t value)
{
    switch (value) {
    case 0: return 2;
    case 1: return 3;
    default: return 4;
    }
}

const char* CRexxMsgBox::CaptionOf(uint32_t kind)
{
    switch (kind) {
    case 0: return "KVN_OP_ERROR Message";
    case 1: return "KVN_ERROR Message";
    default: return "KVN_BROADCAST Message";
    }
}

bool CRexxMsgBox::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexxMsgBox::OnInitDialog");
    // The names go above the button row before the base sizes the box.
    if (auto* layout = qobject_cast<QVBoxLayout*>(this->layout())) {
        auto* form = new QFormLayout;
        auto* script = new QLabel(this);
        script->setObjectName(QString::number(IDC_SCRIPT));
        script->setTextFormat(Qt::PlainText);
        script->setText(Latin1(m_strScriptName));
        form->addRow("Script Name:", script);
        auto* server = new QLabel(this);
        server->setObjectName(QString::number(IDC_SERVER));
        server->setTextFormat(Qt::PlainText);
        server->setText(Latin1(m_strServerName));
        form->addRow("Server Name:", server);
        // The index puts the rows before the layout's last item, so that item has to be the button
        // row: with two items they go in at index 1.
        layout->insertLayout(layout->count() - 1, form);
    }
    CKvnMsgBox::OnInitDialog();
    setWindowTitle(CaptionOf(m_nKind));
    // A colour kind of 4 gives IDI_YELLOW and the warning picture; 2 falls through to IDI_OTHER,
    // which IconOf draws as critical.
    m_nIconId = m_nColourKind == 3 ? IDI_TEMPLATE : m_nColourKind == 4 ? IDI_YELLOW : IDI_OTHER;
    if (QLabel* icon = IconLabel()) {
        icon->setObjectName(QString::number(IDC_ICON));
        const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
        icon->setPixmap(style()->standardIcon(IconOf(m_nIconId), nullptr, this).pixmap(size, size));
    }
    // Qt hides a visible widget when its window flags change, so the box has to be shown after
    // this call.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return true;
}
