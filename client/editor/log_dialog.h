#pragma once
// CLogDialog: "Log Properties", the settings of one log (level, maximum size,
// recycle interval; the file name shown only). It edits a working copy that
// the opener gives with SetLog and takes back with GetLog after OK.
#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>

class CLogCfg;
class QComboBox;
class QLineEdit;

class CLogDialog : public QDialog {
public:
    static constexpr int IDD = 172;
    static constexpr int IDC_LOG_FILE = 1307;
    static constexpr int IDC_LOG_MSGLEVEL = 1220;
    static constexpr int IDC_LOG_RECYCLE = 1372;
    static constexpr int IDC_LOG_MAXSIZE = 1373;
    static constexpr size_t kMaxFileName = 1024;

    explicit CLogDialog(QWidget* parent = nullptr);
    ~CLogDialog() override;

    bool SetLog(const CLogCfg& log);
    bool GetLog(CLogCfg& log) const;

    void OnInitDialog();
    // The saving exchange; false (with its message shown) keeps the dialog open.
    bool OnOK();

    QLineEdit* FileEdit() const { return m_pFile; }
    QComboBox* LevelList() const { return m_pLevel; }
    QLineEdit* RecycleEdit() const { return m_pRecycle; }
    QLineEdit* MaxSizeEdit() const { return m_pMaxSize; }

    std::string m_strFileName;
    int32_t m_nMaxSize = 0;
    int32_t m_nRecycle = 0;

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    std::unique_ptr<CLogCfg> m_pLog;
    bool m_bInitDone = false;
    QLineEdit* m_pFile = nullptr;
    QComboBox* m_pLevel = nullptr;
    QLineEdit* m_pRecycle = nullptr;
    QLineEdit* m_pMaxSize = nullptr;
};
