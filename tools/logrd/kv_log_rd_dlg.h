#pragma once
// KvLogRd's dialog: input and output files, the type boxes, the four keys
// with their And/Or pairs, the editor choice, the status line, and the
// Process, Close, Help, Browse and View buttons.
#include "platform/key_store.h"
#include "tools/logrd/log_filter.h"

#include <QDialog>

#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kvn::logrd {

class CKvLogRdDlg : public QDialog {
public:
    explicit CKvLogRdDlg(KeyStore& store, QWidget* parent = nullptr);

    void OnProcess();
    void OnBrowse();
    void OnViewInput();
    void OnViewOutput();
    void OnHelp();

    // Adds a chosen file to the input list and the recently-used list.
    void BrowseChosen(const std::string& path);
    // The options as the controls give them.
    FilterOptions ReadOptions() const;
    // The output file: a name without a folder goes beside the input.
    static std::string OutputPath(const std::string& input, const std::string& output);
    // The text of "KvLogRd -?".
    static const char* Usage();

    QComboBox* m_input = nullptr;
    QComboBox* m_output = nullptr;
    QCheckBox* m_types[8] = {};
    QCheckBox* m_any = nullptr;
    QLineEdit* m_keys[4] = {};
    QRadioButton* m_notePad = nullptr;
    QRadioButton* m_textPad = nullptr;
    QRadioButton* m_firstAnd = nullptr;
    QRadioButton* m_firstOr = nullptr;
    QRadioButton* m_secondAnd = nullptr;
    QRadioButton* m_secondOr = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_process = nullptr;

protected:
    // Seams for the tests: message boxes and the file chooser.
    virtual void ShowMessage(const QString& text);
    virtual std::string ChooseInputFile();

private:
    void OnInitDialog();
    void ViewFile(const std::string& name);
    void SetStatus(const QString& text);

    KeyStore& m_store;
};

} // namespace kvn::logrd
