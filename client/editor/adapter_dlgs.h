/*
 * Declares three dialogs that share one life cycle. Public members carry the values in and out,
 * m_bInitDone lets the first show or an earlier OK load the widgets once, and accept() leads to
 * OnOK(), so the button and a direct call take the same path. OnOK() returns true once it has
 * closed the dialog; where a check can fail, false means that the dialog is still open. The
 * accessors lend out widgets that the dialog owns as their Qt parent.
 */
#pragma once
// The 3270 adapter dialogs: the QEL 3270 connection (register location and
// memory address), the IRMA 3t board (those two, EAB detection, QEL mode and
// the microcode file) and the Attachmate PCI adapter (slot and EAB
// detection). The opener sets the members, runs the dialog and reads them
// back only after OK.
#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class CQel3270AdapterCfgDlg : public QDialog {
public:
    static constexpr int IDD = 154;
    static constexpr int IDC_REGISTER = 1059;
    static constexpr int IDC_MEMORY = 1060;
    static constexpr int IDC_EAB = 1319;

    explicit CQel3270AdapterCfgDlg(QWidget* parent = nullptr);
    void OnInitDialog();
    bool OnOK();

    QComboBox* RegisterList() const { return m_pRegister; }
    QComboBox* MemoryList() const { return m_pMemory; }
    QLineEdit* EabEdit() const { return m_pEab; }

    // Has to equal a list entry exactly, such as 02D0, to be shown as selected.
    std::string m_strRegisterLocation;
    std::string m_strMemoryAddress;
    // Filled by OnInitDialog; it is not an input.
    std::string m_strEabDetection;

private:
    void showEvent(QShowEvent* event) override;
    // The base version would close the dialog without copying the widgets into the members.
    void accept() override { OnOK(); }

    bool m_bInitDone = false;
    QComboBox* m_pRegister = nullptr;
    QComboBox* m_pMemory = nullptr;
    QLineEdit* m_pEab = nullptr;
};

class CIrma3tCfgDlg : public QDialog {
public:
    static constexpr int IDD = 156;
    static constexpr int IDC_REGISTER = 1065;
    static constexpr int IDC_MEMORY = 1066;
    static constexpr int IDC_EAB = 1067;
    static constexpr int IDC_FILE = 1068;
    static constexpr int IDC_BROWSE = 1069;
    static constexpr int IDC_QEL_MODE = 1070;
    // Checked in OnOK and not set on the edit, so a longer name can be typed but is then refused.
    static constexpr size_t kMaxFileName = 256;

    explicit CIrma3tCfgDlg(QWidget* parent = nullptr);
    void OnInitDialog();
    bool OnOK();
    void OnConIrma3tBrowse();
    // The file dialog (tests answer it); returns the chosen path, empty when
    // cancelled. Default: QFileDialog's open dialog.
    void SetFileChooser(std::function<std::string(const std::string& current)> chooser)
    {
        m_chooser = std::move(chooser);
    }

    QComboBox* RegisterList() const { return m_pRegister; }
    QComboBox* MemoryList() const { return m_pMemory; }
    QComboBox* EabList() const { return m_pEab; }
    QLineEdit* FileEdit() const { return m_pFile; }
    QPushButton* BrowseButton() const { return m_pBrowse; }

    std::string m_strRegisterLocation;
    std::string m_strMemoryAddress;
    // Decides the list's initial state and changes on OK only if an entry is selected.
    uint32_t m_nEabDetection = 3;
    bool m_bQelMode = false;
    std::string m_strFileName;

private:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

    bool m_bInitDone = false;
    QComboBox* m_pRegister = nullptr;
    QComboBox* m_pMemory = nullptr;
    QComboBox* m_pEab = nullptr;
    QLineEdit* m_pFile = nullptr;
    QPushButton* m_pBrowse = nullptr;
    QCheckBox* m_pQelMode = nullptr;
    // While this is empty, browsing uses the Qt file dialog.
    std::function<std::string(const std::string&)> m_chooser;
};

class CAttachmatePciCfgDlg : public QDialog {
public:
    static constexpr int IDD = 161;
    static constexpr int IDC_SLOT = 1089;
    static constexpr int IDC_EAB = 1094;

    explicit CAttachmatePciCfgDlg(QWidget* parent = nullptr);
    // Has to be called before the first show or OK, since the slot list is built from this data
    // only when OnInitDialog runs.
    void SetAvailablePorts(const std::vector<uint32_t>& usage) { m_arraySlotUsage = usage; }
    void OnInitDialog();
    bool OnOK();

    QComboBox* SlotList() const { return m_pSlot; }
    QComboBox* EabList() const { return m_pEab; }

    // 0 means no slot; OnOK does not close the dialog with it.
    int32_t m_nPciSlot = 0;
    uint32_t m_nEabDetection = 3;
    // Indexed by slot number, with element 0 ignored; a nonzero element keeps that slot out of the
    // list unless it equals m_nPciSlot.
    std::vector<uint32_t> m_arraySlotUsage;

private:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

    bool m_bInitDone = false;
    QComboBox* m_pSlot = nullptr;
    QComboBox* m_pEab = nullptr;
};
