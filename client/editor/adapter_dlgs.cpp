// The 3270 adapter dialogs.
#include "client/editor/adapter_dlgs.h"

#include "basui/ui/whole_combo_entries.h"
#include "client/editor/config_texts.h"
#include "client/editor/kvn_property_sheet.h"
#include "config/startup_cfg.h"
#include "log/trace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Builds three adapter dialogs and moves values between their public members and their widgets.
// The constructors only create widgets; the first show, or an OK before any show, runs
// OnInitDialog once to load the members, and OnOK copies the widgets back before closing. Fixed
// choices are sorted as text and start with nothing selected. A stored value that a list does not
// offer therefore stays unselected and survives OK, except for the PCI slot, which must be chosen.
QComboBox* SortedList(QWidget* parent, int id, QStringList entries)
{
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::number(id));
    KeepComboEntriesWhole(list);
    entries.sort();
    list->addItems(entries);
    list->setCurrentIndex(-1);
    return list;
}

// An unknown text gives index -1, which clears the selection. Case counts: ca000 does not select
// CA000.
void SelectExact(QComboBox* list, const std::string& text)
{
    list->setCurrentIndex(list->findText(QString::fromStdString(text), Qt::MatchExactly | Qt::MatchCaseSensitive));
}

// Without a selection the member keeps its value, so a stored setting that the list lacks is not
// replaced by blank text.
void ReadSelected(const QComboBox* list, std::string& member)
{
    if (list->currentIndex() >= 0)
        member = list->currentText().toStdString();
}

} // namespace

CQel3270AdapterCfgDlg::CQel3270AdapterCfgDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("QEL 3270 Connection Version A/B Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pRegister = SortedList(this, IDC_REGISTER, {"02D0", "06D0", "0AD0", "0ED0"});
    m_pMemory = SortedList(this, IDC_MEMORY,
                           {"CA000", "CC000", "CE000", "D0000", "D2000", "D4000", "D6000", "D8000", "DA000", "DC000", "DE000"});
    m_pEab = new QLineEdit(this);
    m_pEab->setObjectName(QString::number(IDC_EAB));
    // Display only: OnOK does not read this box.
    m_pEab->setReadOnly(true);
    form->addRow("&Register Location:", m_pRegister);
    form->addRow("&Memory Address:", m_pMemory);
    form->addRow("EAB Detection:", m_pEab);
    layout->addLayout(form);
    layout->addWidget(MakeOkCancel(this));
}

void CQel3270AdapterCfgDlg::showEvent(QShowEvent* event)
{
    // Loading happens once. A dialog hidden and shown again keeps what the user has entered
    // instead of going back to the members.
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CQel3270AdapterCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CQel3270AdapterCfgDlg::OnInitDialog");
    m_bInitDone = true;
    // The text comes from the configuration strings, so a value the opener put in this member is
    // replaced before it is shown.
    m_strEabDetection = LoadConfigString(61257);
    m_pEab->setText(QString::fromStdString(m_strEabDetection));
    SelectExact(m_pRegister, m_strRegisterLocation);
    SelectExact(m_pMemory, m_strMemoryAddress);
}

bool CQel3270AdapterCfgDlg::OnOK()
{
    if (!m_bInitDone)
        OnInitDialog();
    ReadSelected(m_pRegister, m_strRegisterLocation);
    ReadSelected(m_pMemory, m_strMemoryAddress);
    // done() is called directly because accept() is overridden to call OnOK and would come
    // straight back here.
    done(QDialog::Accepted);
    return true;
}

CIrma3tCfgDlg::CIrma3tCfgDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("IRMA 3t Convertible Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pRegister = SortedList(this, IDC_REGISTER,
                             {"280", "2A0", "2C0", "680", "6A0", "6C0", "A80", "AA0", "AC0", "E80", "EA0", "EC0"});
    QStringList addresses;
    // Steps of 0x2000 with both ends included give 16 addresses: C0000, C2000 and so on up to
    // DE000. The hex digits come out in lower case, so they are raised to match the case-sensitive
    // look-up in SelectExact.
    for (int address = 0xC0000; address <= 0xDE000; address += 0x2000)
        addresses << QString::number(address, 16).toUpper();
    m_pMemory = SortedList(this, IDC_MEMORY, addresses);
    // Left empty here; OnInitDialog fills it.
    m_pEab = SortedList(this, IDC_EAB, {});
    m_pFile = new QLineEdit(this);
    m_pFile->setObjectName(QString::number(IDC_FILE));
    m_pBrowse = new QPushButton("&Browse...", this);
    m_pBrowse->setObjectName(QString::number(IDC_BROWSE));
    connect(m_pBrowse, &QPushButton::clicked, this, [this] { OnConIrma3tBrowse(); });
    m_pQelMode = new QCheckBox("&QEL Mode", this);
    m_pQelMode->setObjectName(QString::number(IDC_QEL_MODE));
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(m_pFile);
    fileRow->addWidget(m_pBrowse);
    form->addRow("&Register Location:", m_pRegister);
    form->addRow("&Memory Address:", m_pMemory);
    form->addRow("&EAB Detection:", m_pEab);
    auto* fileLabel = new QLabel("&File:", this);
    // The row's field is a layout rather than a widget, so the form cannot link the label by
    // itself. The buddy makes the label's shortcut key move to the file box.
    fileLabel->setBuddy(m_pFile);
    form->addRow(fileLabel, fileRow);
    form->addRow(m_pQelMode);
    layout->addLayout(form);
    layout->addWidget(MakeOkCancel(this));
}

void CIrma3tCfgDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CIrma3tCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CIrma3tCfgDlg::OnInitDialog");
    m_bInitDone = true;
    m_pFile->setText(QString::fromStdString(m_strFileName));
    m_pQelMode->setChecked(m_bQelMode);
    SelectExact(m_pRegister, m_strRegisterLocation);
    SelectExact(m_pMemory, m_strMemoryAddress);
    // OnInitDialog is public and can be called again; clearing first keeps the entries from being
    // added twice.
    m_pEab->clear();
    InitCboxEabDetection(m_pEab, m_nEabDetection);
    // Only the button depends on this test. The file box stays editable, so a path can still be
    // typed.
    m_pBrowse->setEnabled(::IsLocalServerConfig());
}

void CIrma3tCfgDlg::OnConIrma3tBrowse()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CIrma3tCfgDlg::OnConIrma3tBrowse");
    const std::string current = m_pFile->text().toStdString();
    std::string chosen;
    // A chooser that has been set replaces the Qt dialog completely, and both report a cancel as
    // an empty path.
    if (m_chooser) {
        chosen = m_chooser(current);
    } else {
        const QString filter = QString::fromStdString(LoadConfigString(61352)) + ";;";
        chosen = QFileDialog::getOpenFileName(this, QString::fromStdString(LoadConfigString(61353)),
                                              QString::fromStdString(current), filter)
                     .toStdString();
    }
    if (chosen.empty())
        return;
    // The change flag and the member are set as soon as a file is picked, before OK is pressed.
    s_nConfigChanged = 1;
    m_strFileName = chosen;
    m_pFile->setText(QString::fromStdString(chosen));
    KVN_LOG(LOG_TRACE, "Selected filename: %s", chosen.c_str());
}

bool CIrma3tCfgDlg::OnOK()
{
    // If the dialog was never shown, the widgets are still blank. Without this step OK would store
    // an empty file name and an unchecked QEL mode over the opener's values.
    if (!m_bInitDone)
        OnInitDialog();
    ReadSelected(m_pRegister, m_strRegisterLocation);
    ReadSelected(m_pMemory, m_strMemoryAddress);
    if (m_pEab->currentIndex() >= 0)
        m_nEabDetection = EabDetectionStrToEnum(m_pEab->currentText().toStdString());
    const std::string fileName = m_pFile->text().toStdString();
    // A refusal leaves the dialog open with the file name and QEL mode members unchanged. The list
    // values above have already been taken, and the next OK reads them again.
    if (!DDV_MaxChars(true, this, fileName, kMaxFileName))
        return false;
    m_strFileName = fileName;
    m_bQelMode = m_pQelMode->isChecked();
    done(QDialog::Accepted);
    return true;
}

CAttachmatePciCfgDlg::CAttachmatePciCfgDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Attachmate IRMA 3270 PCI Adapter Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // Not built with SortedList, because a text sort would put slot 10 before slot 2. Slots are
    // added in numeric order instead.
    m_pSlot = new QComboBox(this);
    m_pSlot->setObjectName(QString::number(IDC_SLOT));
    KeepComboEntriesWhole(m_pSlot);
    m_pEab = SortedList(this, IDC_EAB, {});
    form->addRow("&PCI Slot:", m_pSlot);
    form->addRow("&EAB Detection:", m_pEab);
    layout->addLayout(form);
    layout->addWidget(MakeOkCancel(this));
}

void CAttachmatePciCfgDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CAttachmatePciCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CAttachmatePciCfgDlg::OnInitDialog");
    m_bInitDone = true;
    m_pSlot->clear();
    // The index is the slot number and a nonzero element marks a slot in use. Element 0 is skipped
    // because slot 0 means none chosen. Usage {0, 0, 5, 0} offers slots 1 and 3.
    for (size_t slot = 1; slot < m_arraySlotUsage.size(); ++slot)
        if (m_arraySlotUsage[slot] == 0)
            m_pSlot->addItem(QString::number(slot));
    m_pSlot->setCurrentIndex(-1);
    // The adapter's own slot can be marked as used and so be absent from the list. It is appended
    // to remain selectable: with the usage above and slot 2 the list reads 1, 3, 2.
    if (m_nPciSlot != 0) {
        const QString own = QString::number(m_nPciSlot);
        if (m_pSlot->findText(own, Qt::MatchExactly) < 0)
            m_pSlot->addItem(own);
        m_pSlot->setCurrentIndex(m_pSlot->findText(own, Qt::MatchExactly));
    }
    m_pEab->clear();
    InitCboxEabDetection(m_pEab, m_nEabDetection);
}

bool CAttachmatePciCfgDlg::OnOK()
{
    if (!m_bInitDone)
        OnInitDialog();
    // Unlike the other lists, no selection gives 0 here instead of keeping the old value, so the
    // check below catches it.
    m_nPciSlot = m_pSlot->currentIndex() >= 0 ? m_pSlot->currentText().toInt() : 0;
    if (m_pEab->currentIndex() >= 0)
        m_nEabDetection = EabDetectionStrToEnum(m_pEab->currentText().toStdString());
    // The members are already updated at this point, but the dialog stays open until a slot is
    // chosen.
    if (m_nPciSlot == 0) {
        ShowConfigCheckMessage(this, "Please select a PCI Slot.");
        return false;
    }
    done(QDialog::Accepted);
    return true;
}
