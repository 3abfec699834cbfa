#pragma once
// CTimeAcqCfgDlg ("Time Acquisition Properties"): when the server next calls
// the time service, how often, the number it dials, the calling line's
// settings and the two scripts. It edits a working copy that the opener
// fills with SetTimeAcq and takes back with GetTimeAcq after OK.
#include <QDialog>

#include <cstdint>
#include <ctime>
#include <memory>

class CTimeAcqCfg;
class QLineEdit;
class QSpinBox;

class CTimeAcqCfgDlg : public QDialog {
public:
    static constexpr int IDD = 180;
    static constexpr int IDC_SERVICE_NUMBER = 1308;
    static constexpr int IDC_COM_PROP = 1309;
    static constexpr int IDC_MONITOR_SCRIPT = 1310;
    static constexpr int IDC_CALL_SCRIPT = 1311;
    static constexpr int IDC_HOUR = 1312;
    static constexpr int IDC_INTERVAL_HOURS = 1314;
    static constexpr int IDC_DAY = 1316;
    static constexpr int IDC_INTERVAL_DAYS = 1320;
    static constexpr int IDC_MONTH = 1361;
    static constexpr int IDC_YEAR = 1363;
    static constexpr int kMaxIntervalDays = 356;
    static constexpr int kMinYear = 1998;
    static constexpr int kMaxYear = 2099;
    static constexpr size_t kMaxNumber = 128;
    static constexpr size_t kMaxScript = 256;

    explicit CTimeAcqCfgDlg(QWidget* parent = nullptr);
    ~CTimeAcqCfgDlg() override;

    void SetTimeAcq(const CTimeAcqCfg& timeAcq);
    void GetTimeAcq(CTimeAcqCfg& timeAcq) const;
    const CTimeAcqCfg& WorkingCopy() const { return *m_pTimeAcq; }

    void OnInitDialog();
    // The month's up-down: steps the position by delta, wrapping 0..12.
    void OnMonthDeltaPos(int delta);
    // Runs the serial line dialog for the calling line (no COM port choice).
    void OnComProp();
    // The saving exchange; false (its message shown) keeps the dialog open.
    bool OnOK();

    // The local time of the given calendar fields (minutes and seconds 0,
    // daylight saving by the time-zone rules); a day past the month's end
    // carries into the next month.
    static time_t LocalTimeOf(int year, int month, int day, int hour);
    static const char* MonthText(int position);

    QSpinBox* MonthSpin() const { return m_pMonth; }
    QSpinBox* DaySpin() const { return m_pDay; }
    QSpinBox* YearSpin() const { return m_pYear; }
    QSpinBox* HourSpin() const { return m_pHour; }
    QLineEdit* IntervalDaysEdit() const { return m_pIntervalDays; }
    QLineEdit* IntervalHoursEdit() const { return m_pIntervalHours; }
    QLineEdit* NumberEdit() const { return m_pNumber; }
    QLineEdit* MonitorScriptEdit() const { return m_pMonitor; }
    QLineEdit* CallScriptEdit() const { return m_pCall; }

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    void UpdateDateFields();
    // An interval field: empty or not a number counts 0; a number outside
    // 0..max is refused with the range message.
    bool ReadIntervalField(QLineEdit* edit, int max, int& value);

    std::unique_ptr<CTimeAcqCfg> m_pTimeAcq;
    bool m_bInitDone = false;
    QSpinBox* m_pMonth = nullptr;
    QSpinBox* m_pDay = nullptr;
    QSpinBox* m_pYear = nullptr;
    QSpinBox* m_pHour = nullptr;
    QLineEdit* m_pIntervalDays = nullptr;
    QLineEdit* m_pIntervalHours = nullptr;
    QLineEdit* m_pNumber = nullptr;
    QLineEdit* m_pMonitor = nullptr;
    QLineEdit* m_pCall = nullptr;
};
