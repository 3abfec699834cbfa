// The Time Acquisition Properties dialog.
#include "client/editor/time_acq_dlg.h"

#include "client/editor/config_texts.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/serial_dlgs.h"
#include "config/subsys_cfg.h"
#include "log/trace.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <charconv>
#include <string>

namespace {

// The index is the month field's position, which is tm_mon + 1. Position 0 is the blank entry and
// stands for no next call.
constexpr const char* kMonths[13] = {" ",   "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The month's field: only its position counts, shown as the month's name;
// typed text is ignored.
class CMonthSpin : public QSpinBox {
public:
    explicit CMonthSpin(QWidget* parent) : QSpinBox(parent)
    {
        // Thirteen positions that wrap: one step up from 12 (Dec) gives the blank 0, and one step
        // down from 0 gives Dec.
        setRange(0, 12);
        setWrapping(true);
        // Only the inner line edit is read-only, so the arrows still step the value. Making the
        // spin box itself read-only would stop them too.
        lineEdit()->setReadOnly(true);
    }

protected:
    QString textFromValue(int value) const override { return CTimeAcqCfgDlg::MonthText(value); }
    // Returns the current position whatever the text says, so reading the text back cannot change
    // the month.
    int valueFromText(const QString&) const override { return value(); }
    QValidator::State validate(QString&, int&) const override { return QValidator::Acceptable; }
};

// A number shown with at least two digits.
class CTwoDigitSpin : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    // Changes only the display: hour 7 shows as "07" while value() still returns 7.
    QString textFromValue(int value) const override { return QString::asprintf("%02d", value); }
};

// Limits the length but not the kind of characters, so it also serves for the script names and the
// phone number. Interval digits are checked later by ReadIntervalField.
QLineEdit* NumberField(QWidget* parent, int id, int maxChars)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    edit->setMaxLength(maxChars);
    return edit;
}

} // namespace

// Builds the controls around an own, default-constructed settings copy. The caller passes its
// settings with SetTimeAcq before the dialog is shown; the first show fills the fields, OnOK
// writes them to the copy, and GetTimeAcq hands the copy out.
CTimeAcqCfgDlg::CTimeAcqCfgDlg(QWidget* parent) : QDialog(parent), m_pTimeAcq(std::make_unique<CTimeAcqCfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Time Acquisition Properties");
    auto* layout = new QVBoxLayout(this);

    auto* when = new QFormLayout;
    auto* nextRow = new QHBoxLayout;
    m_pMonth = new CMonthSpin(this);
    m_pMonth->setObjectName(QString::number(IDC_MONTH));
    m_pDay = new QSpinBox(this);
    m_pDay->setObjectName(QString::number(IDC_DAY));
    m_pDay->setRange(1, 31);
    m_pYear = new QSpinBox(this);
    m_pYear->setObjectName(QString::number(IDC_YEAR));
    m_pYear->setRange(kMinYear, kMaxYear);
    m_pHour = new CTwoDigitSpin(this);
    m_pHour->setObjectName(QString::number(IDC_HOUR));
    m_pHour->setRange(0, 23);
    nextRow->addWidget(m_pMonth);
    nextRow->addWidget(m_pDay);
    nextRow->addWidget(m_pYear);
    nextRow->addWidget(m_pHour);
    nextRow->addWidget(new QLabel("hours", this));
    auto* nextLabel = new QLabel("Ne&xt Call:", this);
    nextLabel->setBuddy(m_pMonth);
    when->addRow(nextLabel, nextRow);
    auto* intervalRow = new QHBoxLayout;
    m_pIntervalDays = NumberField(this, IDC_INTERVAL_DAYS, 4);
    m_pIntervalHours = NumberField(this, IDC_INTERVAL_HOURS, 2);
    intervalRow->addWidget(m_pIntervalDays);
    intervalRow->addWidget(new QLabel("days", this));
    intervalRow->addWidget(m_pIntervalHours);
    intervalRow->addWidget(new QLabel("hours", this));
    auto* intervalLabel = new QLabel("Call &Interval:", this);
    intervalLabel->setBuddy(m_pIntervalDays);
    when->addRow(intervalLabel, intervalRow);
    layout->addLayout(when);
    // Every change of month, by arrow or by code, re-evaluates whether the date can be edited.
    connect(m_pMonth, &QSpinBox::valueChanged, this, [this](int) { UpdateDateFields(); });

    auto* comm = new QGroupBox("Communication", this);
    auto* commForm = new QFormLayout(comm);
    m_pNumber = NumberField(comm, IDC_SERVICE_NUMBER, static_cast<int>(kMaxNumber));
    commForm->addRow("Service Phone &Number:", m_pNumber);
    auto* commProp = new QPushButton("&Properties...", comm);
    commProp->setObjectName(QString::number(IDC_COM_PROP));
    connect(commProp, &QPushButton::clicked, this, [this] { OnComProp(); });
    commForm->addRow(commProp);
    layout->addWidget(comm);

    auto* scripts = new QGroupBox("Script Details", this);
    auto* scriptForm = new QFormLayout(scripts);
    m_pMonitor = NumberField(scripts, IDC_MONITOR_SCRIPT, static_cast<int>(kMaxScript));
    m_pCall = NumberField(scripts, IDC_CALL_SCRIPT, static_cast<int>(kMaxScript));
    scriptForm->addRow("&Monitor Script:", m_pMonitor);
    scriptForm->addRow("&Call Script:", m_pCall);
    layout->addWidget(scripts);
    layout->addWidget(MakeOkCancel(this));
}

// Defined here, where CTimeAcqCfg is a complete type, as the unique_ptr member needs it for
// deletion.
CTimeAcqCfgDlg::~CTimeAcqCfgDlg() = default;

// Replaces the copy only and does not refresh the fields. It has to be called before OnInitDialog
// runs for the values to appear.
void CTimeAcqCfgDlg::SetTimeAcq(const CTimeAcqCfg& timeAcq)
{
    m_pTimeAcq->Copy(timeAcq);
}

// Returns what the last successful OnOK stored, not what the fields currently show. Line settings
// accepted in OnComProp are already in the copy before that.
void CTimeAcqCfgDlg::GetTimeAcq(CTimeAcqCfg& timeAcq) const
{
    timeAcq.Copy(*m_pTimeAcq);
}

// Positions outside 0 to 12 give the blank entry, so the table is never read out of bounds.
const char* CTimeAcqCfgDlg::MonthText(int position)
{
    return position >= 0 && position <= 12 ? kMonths[position] : kMonths[0];
}

// Converts a local date and full hour to a time_t, with month counted from 1. mktime normalises
// the date, so 31 April becomes 1 May; a time it cannot represent gives -1.
time_t CTimeAcqCfgDlg::LocalTimeOf(int year, int month, int day, int hour)
{
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    // A negative value lets mktime work out whether daylight saving applies on that date. With 0,
    // a summer date could be off by an hour.
    local.tm_isdst = -1;
    return ::mktime(&local);
}

// Fills the fields before the first display only. Showing the dialog again keeps what the user has
// entered.
void CTimeAcqCfgDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CTimeAcqCfgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CTimeAcqCfgDlg::OnInitDialog");
    m_bInitDone = true;
    m_pMonitor->setText(QString::fromStdString(m_pTimeAcq->m_strTimeScript));
    m_pCall->setText(QString::fromStdString(m_pTimeAcq->m_strCallScript));
    m_pNumber->setText(QString::fromStdString(m_pTimeAcq->m_strServiceNumber));

    // Without a next call the current time is used, so that day, year and hour have a sensible
    // starting point once a month is chosen.
    const time_t shown = m_pTimeAcq->m_tNextCall != 0 ? static_cast<time_t>(m_pTimeAcq->m_tNextCall) : ::time(nullptr);
    struct tm local {};
    ::localtime_r(&shown, &local);
    m_pYear->setValue(local.tm_year + 1900);
    m_pDay->setValue(local.tm_mday);
    m_pHour->setValue(local.tm_hour);
    // The month alone tells whether a call is set: a stored June time has tm_mon 5 and gives
    // position 6, while no call gives 0.
    m_pMonth->setValue(m_pTimeAcq->m_tNextCall != 0 ? local.tm_mon + 1 : 0);

    const uint32_t interval = m_pTimeAcq->m_nCallInterval;
    // The interval is stored in seconds and split into days and leftover hours: 93600 gives 1 day,
    // then 7200 / 3600 shows as "02".
    m_pIntervalDays->setText(QString::number(interval / 86400));
    m_pIntervalHours->setText(QString::asprintf("%02u", (interval % 86400) / 3600));
    // Needed although the month's signal is connected: setting 0 on a field that is already 0
    // emits no signal, and the date would stay editable.
    UpdateDateFields();
}

// With the blank month, day, hour and year can be read but not changed. Their values are kept and
// become editable again when a month is picked.
void CTimeAcqCfgDlg::UpdateDateFields()
{
    const bool none = m_pMonth->value() == 0;
    m_pDay->setReadOnly(none);
    m_pHour->setReadOnly(none);
    m_pYear->setReadOnly(none);
}

// Moves the month by any number of steps around the 13 positions. The remainder can be negative in
// C++, hence the correction: from 0 with delta -1 it is -1, which becomes 12 (Dec).
void CTimeAcqCfgDlg::OnMonthDeltaPos(int delta)
{
    int position = (m_pMonth->value() + delta) % 13;
    if (position < 0)
        position += 13;
    m_pMonth->setValue(position);
}

// Edits the line settings inside the dialog's own time acquisition copy, creating them first if
// there are none. Cancel leaves their values alone.
void CTimeAcqCfgDlg::OnComProp()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CTimeAcqCfgDlg::OnComProp");
    if (!m_pTimeAcq->m_pSerialCfg)
        m_pTimeAcq->m_pSerialCfg = std::make_unique<CSerialCfg>();
    CSerialCfg& line = *m_pTimeAcq->m_pSerialCfg;
    // The calling line takes a port from the scripts' pool: port 0 shows the
    // note that points there instead of a port choice.
    CSerialDirectCfgDlg dialog(this);
    dialog.m_nPort = 0;
    dialog.SetLineSettings(line);
    if (dialog.exec() != QDialog::Accepted)
        return;
    MarkServerSystemChanged();
    KVN_LOG(LOG_TRACE, "Update Serial Properties.");
    // Stores the same port 0 the dialog was opened with, so no earlier port number is carried into
    // the new settings.
    line.m_nComPort = 0;
    dialog.GetLineSettings(line);
}

// Reads one interval field into value. Empty text or anything that is not entirely a number counts
// as 0 and succeeds; only a real number outside 0 to max shows the message and returns false.
bool CTimeAcqCfgDlg::ReadIntervalField(QLineEdit* edit, int max, int& value)
{
    const std::string text = edit->text().trimmed().toStdString();
    value = 0;
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Comparing end with the end of the text rejects trailing characters: "1x" parses as 1 but
    // stops early, so it counts as 0.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return true;
    if (number < 0 || number > max) {
        ShowConfigCheckMessage(this, "Please enter an integer between 0 and " + std::to_string(max) + ".");
        edit->setFocus();
        return false;
    }
    value = number;
    return true;
}

// Takes the fields into the copy and closes the dialog as accepted. False means that a check
// failed and the dialog stays open.
bool CTimeAcqCfgDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CTimeAcqCfgDlg::OnOK");
    // If OnOK is called before the dialog was ever shown, the fields are still empty and would
    // overwrite the settings. Filling them first prevents that.
    if (!m_bInitDone)
        OnInitDialog();
    const std::string number = m_pNumber->text().toStdString();
    const std::string monitor = m_pMonitor->text().toStdString();
    const std::string call = m_pCall->text().toStdString();
    int days = 0;
    int hours = 0;
    // All checks run before the first assignment, so a refused entry leaves the copy unchanged.
    // The chain stops at the first failure, and later fields are not checked.
    if (!DDV_MaxChars(true, this, number, kMaxNumber) || !DDV_MaxChars(true, this, monitor, kMaxScript) ||
        !DDV_MaxChars(true, this, call, kMaxScript) || !ReadIntervalField(m_pIntervalDays, kMaxIntervalDays, days) ||
        !ReadIntervalField(m_pIntervalHours, 23, hours))
        return false;
    m_pTimeAcq->m_strCallScript = call;
    m_pTimeAcq->m_strTimeScript = monitor;
    m_pTimeAcq->m_strServiceNumber = number;
    // Turns the two fields back into seconds: 1 day and 2 hours give 26 * 3600 = 93600. Even four
    // digits of days, 9999 with 23 hours, give 863996400, which fits an int.
    m_pTimeAcq->m_nCallInterval = static_cast<uint32_t>((hours + 24 * days) * 3600);

    const int month = m_pMonth->value();
    if (month == 0) {
        m_pTimeAcq->m_tNextCall = 0;
    } else {
        const time_t next = LocalTimeOf(m_pYear->value(), month, m_pDay->value(), m_pHour->value());
        // A failed conversion is stored as 0, the same value as no next call.
        m_pTimeAcq->m_tNextCall = next == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(next);
        // An earlier time only brings a warning; it is stored all the same and the dialog still
        // closes. As only full hours can be chosen, picking today at 14 when it is 14:30 means
        // 14:00 and triggers it.
        if (m_pTimeAcq->m_tNextCall != 0 && m_pTimeAcq->m_tNextCall < static_cast<int64_t>(::time(nullptr))) {
            QMessageBox box(QMessageBox::Warning, windowTitle(),
                            "Warning: The Next Call date is earlier than the current date.", QMessageBox::Ok, this);
            box.exec();
        }
    }
    done(QDialog::Accepted);
    return true;
}
