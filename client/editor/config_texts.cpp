// The editor's string table, converters, list fillers and field checks.
#include "client/editor/config_texts.h"

#include "client/editor/kvn_property_sheet.h"
#include "config/usage_tables.h"
#include "log/trace.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

#include <array>
#include <charconv>
#include <unordered_map>

namespace {

// Turns the numeric codes of the server configuration into the texts the editor shows and back,
// fills combo boxes with those texts, and checks what the user entered. StringTable holds the
// texts by id, and the Coded arrays pair a configuration value with such an id, so converters and
// list fillers take their wording from one place. A list choice travels as text: a filler selects
// the entry by its text, and a converter later turns the selected text back into the code. The
// field checks show a message and return false to refuse.
const std::unordered_map<uint32_t, const char*>& StringTable()
{
    static const std::unordered_map<uint32_t, const char*> table{
        {25003, "The name field cannot be blank.  Please enter a unique session name."},
        {25004, "The protocol properties are incomplete.  Please click the Properties button and complete all required fields."},
        {25005, "The host communication properties are incomplete.  Please click the Properties button on the protocol dialog and complete all required fields."},
        {25006, "All configuration changes will be lost. Do you wish to cancel all changes?"},
        {25008, "The client configuration will be updated. Do you want to save all changes?"},
        {25009, "The server configuration will be updated. Do you want to save all changes?"},
        {25010, "Your new server configuration has been saved. Do you want to restart the server?"},
        {25011, "Restart request issued for server %1. Closing server connection now."},
        {25015, "Do you want the server to load your user configuration changes now?"},
        {25016, "Update user configuration request issued for server %1. Updating server now."},
        {61216, "QEL 3090 Console"},
        {61217, "QEL 308x Console"},
        {61218, "QEL 43xx Console"},
        {61219, "Amdahl 5880"},
        {61220, "Amdahl 5890"},
        {61221, "Amdahl MOC/SPIA"},
        {61222, "Hitachi EX/CF Console"},
        {61223, "Standard MVS Console"},
        {61224, "Standard 3270 Terminal"},
        {61226, "VTAM Terminal Emulation"},
        {61227, "3151 for ES/9000"},
        {61228, "3151 for AS/400"},
        {61229, "3151 for 3745"},
        {61230, "3151 for UNIX"},
        {61231, "VT100 Protocol"},
        {61232, "VT220 Protocol"},
        {61233, "VT420 Protocol"},
        {61234, "Tandem 6530 Emulation"},
        {61235, "HP 2392 Emulation"},
        {61236, "QEL Hardware Management Console"},
        {61237, "Glass Teletype"},
        {61238, "English (U.S.)"},
        {61239, "English (U.K. 166 default)"},
        {61240, "English (U.K. 168)"},
        {61241, "French 189 (default)"},
        {61242, "French 120"},
        {61243, "Danish (Enhanced)"},
        {61244, "German (Enhanced)"},
        {61245, "Belgium (Enhanced)"},
        {61246, "Italian (Enhanced)"},
        {61247, "Spanish (Enhanced)"},
        {61248, "Swiss (Enhanced)"},
        {61249, "Japanese English"},
        {61250, "Hebrew"},
        {61251, "Israel (Special)"},
        {61252, "French QWERTY"},
        {61253, "QEL 3270 Connection Version A/B"},
        {61254, "IRMA 3t Convertible"},
        {61255, "Attachmate Advanced 3270 Board (ISA)"},
        {61256, "Attachmate IRMA 3270 PCI Adapter"},
        {61257, "Never"},
        {61258, "Auto"},
        {61259, "Always"},
        {61260, "None"},
        {61261, "Odd"},
        {61262, "Even"},
        {61263, "Mark"},
        {61264, "Space"},
        {61276, "Direct Serial Connection"},
        {61278, "TCP/IP Message Collector"},
        {61279, "Telnet Connection"},
        {61285, "Server Configuration"},
        {61286, "Modem"},
        {61287, "Attached to"},
        {61302, "COM "},
        {61303, "Error"},
        {61304, "Priority"},
        {61305, "Warning"},
        {61306, "Information"},
        {61307, "Trace"},
        {61308, "State"},
        {61338, "COM "},
        {61339, "Client Configuration"},
        {61347, "VT Protocol"},
        {61348, "3270 Emulation"},
        {61349, "3151 Protocol"},
        {61350, "Message Collector"},
        {61352, "All Files (*.*)"},
        {61353, "Select IRMA File"},
        {61364, "Japanese Katakana"},
        {61365, "TN3270E Protocol"},
    };
    return table;
}

// One configuration value and the id of its text. An id may stand in two tables: 61365 is value 28
// among the session types but 9 among the connections, so a text has a meaning only together with
// its table.
struct Coded {
    uint32_t value;
    uint32_t stringId;
};

// Tables in the order text is matched.
constexpr std::array<Coded, 26> kSessionTypes{{
    {28, 61365}, {2, 61348},  {3, 61216},  {4, 61217},  {5, 61218},  {6, 61219},  {7, 61220},
    {8, 61221},  {9, 61222},  {13, 61223}, {10, 61224}, {12, 61226}, {14, 61349}, {15, 61227},
    {16, 61228}, {17, 61229}, {27, 61230}, {18, 61347}, {19, 61231}, {20, 61232}, {21, 61233},
    {22, 61234}, {23, 61235}, {24, 61236}, {25, 61237}, {26, 61350},
}};

// Value 1 has no entry, which lets it serve as the result for an unmatched text. The order differs
// from the one InitCboxLanguage displays; that does not matter, since selection goes by text.
constexpr std::array<Coded, 16> kLanguages{{
    {2, 61238},  {3, 61239},  {4, 61240},  {5, 61241},  {6, 61242},  {8, 61243},  {9, 61244},  {10, 61245},
    {11, 61246}, {12, 61247}, {13, 61248}, {14, 61249}, {17, 61364}, {15, 61250}, {16, 61251}, {7, 61252},
}};

constexpr std::array<Coded, 8> kConnections{{
    {5, 61253}, {6, 61254}, {7, 61255}, {8, 61256}, {2, 61276}, {3, 61279}, {4, 61278}, {9, 61365},
}};

// None itself is value 1 here, so ParityStrToEnum gives 1 both for that entry and for a text it
// does not know.
constexpr std::array<Coded, 5> kParities{{{1, 61260}, {3, 61261}, {2, 61262}, {4, 61263}, {5, 61264}}};

// The first match wins, so two entries of one table must not share a text. Each id in a table must
// also exist in StringTable: a missing one loads as an empty string and would match an empty
// selection.
template <size_t N>
uint32_t TextToValue(const std::array<Coded, N>& table, const std::string& text, uint32_t none)
{
    for (const Coded& entry : table)
        if (text == LoadConfigString(entry.stringId))
            return entry.value;
    return none;
}

template <size_t N>
std::string ValueToText(const std::array<Coded, N>& table, uint32_t value)
{
    for (const Coded& entry : table)
        if (entry.value == value)
            return LoadConfigString(entry.stringId);
    return {};
}

// Appends to what the list already holds, so a list that is filled again has to be cleared first.
void AddTexts(QComboBox* list, std::initializer_list<uint32_t> ids)
{
    for (uint32_t id : ids)
        list->addItem(QString::fromStdString(LoadConfigString(id)));
}

void SelectText(QComboBox* list, const std::string& text)
{
    // An empty text and one that findText does not find both end at index -1, so an unknown value
    // shows as no choice.
    list->setCurrentIndex(text.empty() ? -1 : list->findText(QString::fromStdString(text), Qt::MatchExactly | Qt::MatchCaseSensitive));
}

} // namespace

std::string LoadConfigString(uint32_t id)
{
    const auto& table = StringTable();
    auto it = table.find(id);
    return it == table.end() ? std::string() : std::string(it->second);
}

bool SessionTypeEnumToStr(uint32_t type, std::string& text)
{
    // Looked up into a local so that text keeps its former content when the type has no entry, for
    // example 1 or 11.
    std::string found = ValueToText(kSessionTypes, type);
    if (found.empty())
        return false;
    text = found;
    return true;
}

uint32_t SessionTypeStrToEnum(const std::string& text)
{
    return TextToValue(kSessionTypes, text, 1);
}

uint32_t HostLanguageStrToEnum(const std::string& text)
{
    return TextToValue(kLanguages, text, 1);
}

uint32_t ConnectionTypeStrToEnum(const std::string& text)
{
    return TextToValue(kConnections, text, 1);
}

std::string ConnectionTypeEnumToStr(uint32_t kind)
{
    return ValueToText(kConnections, kind);
}

// Never gives 2 and Auto gives 3. Any other text, including Always and the empty text of a list
// without a selection, gives 1, which InitCboxEabDetection in turn shows as no selection.
uint32_t EabDetectionStrToEnum(const std::string& text)
{
    if (text == LoadConfigString(61257))
        return 2;
    if (text == LoadConfigString(61258))
        return 3;
    return 1;
}

uint32_t ParityStrToEnum(const std::string& text)
{
    return TextToValue(kParities, text, 1);
}

std::string ParityEnumToStr(uint32_t parity)
{
    return ValueToText(kParities, parity);
}

bool InitCboxLanguage(QComboBox* list, uint32_t language)
{
    AddTexts(list, {61238, 61239, 61240, 61241, 61242, 61252, 61243, 61244, 61245, 61246, 61247, 61248, 61249, 61364,
                    61250, 61251});
    // Language 1, the converter's code for no match, is shown as 2, English (U.S.). Other values
    // without an entry, such as 0, select nothing.
    SelectText(list, ValueToText(kLanguages, language == 1 ? 2 : language));
    return true;
}

bool InitCboxAdapter(QComboBox* list, uint32_t kind)
{
    AddTexts(list, {61253, 61254, 61255, 61256});
    // The table also holds connections that are not adapters, so the range test limits the lookup
    // to the four kinds listed here; kind 3 leaves the list without a selection.
    SelectText(list, kind >= 5 && kind <= 8 ? ConnectionTypeEnumToStr(kind) : std::string());
    return true;
}

bool InitCboxConnect(QComboBox* list, uint32_t kind)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "InitCboxConnect");
    AddTexts(list, {61276, 61279});
    if (kind == 2 || kind == 3) {
        SelectText(list, ConnectionTypeEnumToStr(kind));
    } else {
        KVN_LOG(LOG_TRACE, "Unable to determine connection type.");
        // Adding entries to an empty combo box makes Qt select the first one; leaving it there
        // would show a serial connection the configuration does not have.
        list->setCurrentIndex(-1);
    }
    return true;
}

bool InitCboxEabDetection(QComboBox* list, uint32_t value)
{
    AddTexts(list, {61257, 61258});
    SelectText(list, value == 2 ? LoadConfigString(61257) : value == 3 ? LoadConfigString(61258) : std::string());
    return true;
}

bool InitCboxParity(QComboBox* list, uint32_t parity)
{
    AddTexts(list, {61260, 61261, 61262, 61263, 61264});
    SelectText(list, ParityEnumToStr(parity));
    return true;
}

bool InitCboxMacro(QComboBox* list, const std::string& /*macro*/)
{
    list->addItem("-none-");
    SelectText(list, "-none-");
    return true;
}

bool DDV_IpPort(bool saving, QWidget* dialog, uint32_t oldPort, uint32_t newPort)
{
    // The order of the conditions means the usage table is asked only about a changed port while
    // saving. An unchanged port passes without a lookup, as an entry for it may be this
    // configuration's own.
    if (!saving || newPort == oldPort || ::IpPortCheckUsage(newPort) == 0)
        return true;
    ShowConfigCheckMessage(dialog, "The selected TCP/IP port is already in use.  Please select another port.");
    return false;
}

bool DDV_CommPort(bool saving, QWidget* dialog, uint32_t oldPort, uint32_t newPort)
{
    if (!saving || newPort == oldPort || ::CommPortCheckUsage(newPort) == 0)
        return true;
    ShowConfigCheckMessage(dialog, "The selected COM port is already in use.  Please select another port.");
    return false;
}

bool DDV_HostLanguage(bool saving, QWidget* dialog, const std::string& language)
{
    // The converter answers 1 for a text outside the table, so an empty selection is refused as
    // well.
    if (!saving || HostLanguageStrToEnum(language) != 1)
        return true;
    ShowConfigCheckMessage(dialog, "Please select a language.");
    return false;
}

bool DDV_HostComm(bool saving, QWidget* dialog, const void* hostComm)
{
    if (!saving || hostComm != nullptr)
        return true;
    ShowConfigCheckMessage(dialog, "Invalid host communications configuration.  Please enter all required properties.");
    return false;
}

bool DDV_MaxChars(bool saving, QWidget* dialog, const std::string& value, size_t maxChars)
{
    // The limit is inclusive and counts the bytes of the std::string: with maxChars 8, a value of
    // 8 bytes passes and one of 9 is refused.
    if (!saving || value.size() <= maxChars)
        return true;
    ShowConfigCheckMessage(dialog, "Enter no more than " + std::to_string(maxChars) + " characters.");
    return false;
}

// Only spaces are trimmed, then the whole remainder has to be a number: " 42 " gives 42, while
// "12a" stops at the a and is refused. Blank text, a leading plus sign and a number too large for
// int32_t fail to parse too and get the same message. value is written last, so a refused entry
// leaves the caller's variable alone.
bool DDX_IntRange(QWidget* dialog, const std::string& text, int32_t min, int32_t max, int32_t& value)
{
    size_t begin = text.find_first_not_of(' ');
    size_t end = text.find_last_not_of(' ');
    int32_t number = 0;
    bool parsed = false;
    if (begin != std::string::npos) {
        const char* first = text.data() + begin;
        const char* last = text.data() + end + 1;
        auto [ptr, ec] = std::from_chars(first, last, number);
        parsed = ec == std::errc() && ptr == last;
    }
    if (!parsed) {
        ShowConfigCheckMessage(dialog, "Please enter an integer.");
        return false;
    }
    if (number < min || number > max) {
        ShowConfigCheckMessage(dialog,
                               "Please enter an integer between " + std::to_string(min) + " and " + std::to_string(max) + ".");
        return false;
    }
    value = number;
    return true;
}

QDialogButtonBox* MakeOkCancel(QDialog* dialog, std::function<void()> onOk, std::function<void()> onCancel)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("1");
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("2");
    if (!onOk)
        onOk = [dialog] { dialog->accept(); };
    if (!onCancel)
        onCancel = [dialog] { dialog->reject(); };
    // dialog is the context object of both connections, so Qt drops them when the dialog is
    // destroyed and the captured pointer is not used afterwards.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, std::move(onOk));
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, std::move(onCancel));
    return buttons;
}

QLabel* AddLabelledRow(QFormLayout* form, QWidget* dialog, const char* text, int labelId, QWidget* field)
{
    auto* label = new QLabel(text, dialog);
    label->setObjectName(QString::number(labelId));
    // addRow sets the buddy only when it is given a text and makes the label itself. This label is
    // built by hand to carry an object name, so the tie that lets an & shortcut focus the field
    // has to be made explicitly.
    label->setBuddy(field);
    form->addRow(label, field);
    return label;
}
