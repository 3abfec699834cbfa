#pragma once
// The configuration editor's texts: the client's string table of the
// editor, the coded values of the server configuration shown as texts
// (session types, host keyboard languages, connection kinds, EAB detection,
// serial parity), the list fillers and the shared field checks. Every text
// comparison is exact, case included.
#include <cstdint>
#include <functional>
#include <string>

class QComboBox;
class QDialog;
class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QWidget;

// The text of a string id; empty for an id the table does not hold.
std::string LoadConfigString(uint32_t id);

// Converters.
bool SessionTypeEnumToStr(uint32_t type, std::string& text);
uint32_t SessionTypeStrToEnum(const std::string& text);
uint32_t HostLanguageStrToEnum(const std::string& text);
uint32_t ConnectionTypeStrToEnum(const std::string& text);
std::string ConnectionTypeEnumToStr(uint32_t kind);
uint32_t EabDetectionStrToEnum(const std::string& text);
uint32_t ParityStrToEnum(const std::string& text);
std::string ParityEnumToStr(uint32_t parity);

// List fillers: append the entries, then select the value's entry (none when
// the value has no entry). True.
bool InitCboxLanguage(QComboBox* list, uint32_t language);
bool InitCboxAdapter(QComboBox* list, uint32_t kind);
bool InitCboxConnect(QComboBox* list, uint32_t kind);
bool InitCboxEabDetection(QComboBox* list, uint32_t value);
bool InitCboxParity(QComboBox* list, uint32_t parity);
bool InitCboxMacro(QComboBox* list, const std::string& macro);

// Field checks of a dialog's saving exchange: nothing happens unless saving;
// a failure shows its message (titled with the dialog's caption) and returns
// false, which keeps the dialog open.
bool DDV_IpPort(bool saving, QWidget* dialog, uint32_t oldPort, uint32_t newPort);
bool DDV_CommPort(bool saving, QWidget* dialog, uint32_t oldPort, uint32_t newPort);
bool DDV_HostLanguage(bool saving, QWidget* dialog, const std::string& language);
// hostComm: whether the protocol holds a connection object.
bool DDV_HostComm(bool saving, QWidget* dialog, const void* hostComm);

// The class library's standard field checks, with its messages.
bool DDV_MaxChars(bool saving, QWidget* dialog, const std::string& value, size_t maxChars);
// Reads an integer from text into value; refuses a non-number or one outside
// min..max with the library's message.
bool DDX_IntRange(QWidget* dialog, const std::string& text, int32_t min, int32_t max, int32_t& value);

// The editor dialogs' OK and Cancel buttons, named "1" and "2" after their
// ids: OK runs onOk (the dialog's accept when none is given), Cancel
// onCancel (its reject). The caller places the box.
QDialogButtonBox* MakeOkCancel(QDialog* dialog, std::function<void()> onOk = {}, std::function<void()> onCancel = {});

// A row of a form: the label text, named after its id (for help) and tied
// to the field it names; returns the label.
QLabel* AddLabelledRow(QFormLayout* form, QWidget* dialog, const char* text, int labelId, QWidget* field);
