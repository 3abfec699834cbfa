#pragma once
// CLogLevelDlg: the "Server Log Level" dialog. The main window runs it
// modally with the threshold a server reported; after OK, Threshold() is the
// threshold to send (unchanged when the operator kept the level or answered
// No). The level maps are in client/editor/log_levels.h.
#include "client/editor/log_levels.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

class CServerDescriptor;
class QComboBox;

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
