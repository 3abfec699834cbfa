#pragma once
// CLogLevelDlg: the "Server Log Level" dialog. The main window runs it
// modally with the threshold a server reported; after OK, Threshold() is the
// threshold to send (unchanged when the operator kept the level or answered
// No). The level maps are shared with the client's log properties.
#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

class CServerDescriptor;
class QComboBox;

// The number (1..6) whose name equals name exactly, case included; 0 for
// any other text.
int LogLevelStrToEnum(const std::string& name);
// The name of a number 1..6 into name; any other number leaves name as it
// is. True.
bool LogLevelEnumToStr(int number, std::string& name);
// Threshold to number (1010 1, 1030 3, 1040 4, 1050 5, 1100 6, else 2) and
// number to threshold (else 1020).
int LogLevelFromThreshold(uint32_t threshold);
uint32_t LogThresholdOfLevel(int number);

class CLogLevelDlg : public QDialog {
public:
    static constexpr int IDD = 203;
    static constexpr int IDC_LEVEL = 1421;
    static constexpr int IDC_NOTE = 1420;

    explicit CLogLevelDlg(QWidget* parent = nullptr);

    void SetServer(const CServerDescriptor* server) { m_pServer = server; }
    void SetThreshold(uint32_t threshold) { m_nThreshold = threshold; }
    uint32_t Threshold() const { return m_nThreshold; }
    int Level() const { return m_nLevel; }
    QComboBox* LevelList() const { return m_pList; }

    // The Yes/No question before a change (tests answer it); default: a
    // window-modal question box.
    void SetAsk(std::function<bool(const std::string& text)> ask) { m_ask = std::move(ask); }

    void OnInitDialog();
    void OnOK();

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    const CServerDescriptor* m_pServer = nullptr;
    int m_nLevel = 2;
    uint32_t m_nThreshold = 1020;
    bool m_bInitDone = false;
    QComboBox* m_pList = nullptr;
    std::function<bool(const std::string&)> m_ask;
};
