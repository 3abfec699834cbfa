// The configuration editor on the offscreen platform: the sheet's questions,
// the texts and checks, and the small dialogs, with every box answered by
// the test.
#include "client/client_config.h"
#include "client/editor/adapter_dlgs.h"
#include "client/ui/client_ui_test_support.h"
#include "client/editor/config_test_support.h"
#include "client/editor/config_texts.h"
#include "client/editor/kvn_property_page.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/log_dialog.h"
#include "client/editor/serial_dlgs.h"
#include "acp/acp.h"
#include "config/file_image.h"
#include "config/log_cfg.h"
#include "config/startup_cfg.h"
#include "config/sys_cfg.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A page with one edited value: a copy taken when first shown, written back
// by OnOK; its check fails while m_bRefuse is set.
class CTestPage : public CKvnPropertyPage {
public:
    // The pointer is borrowed, so the int behind it must outlive the page. The edit is a child of
    // the page and is deleted with it by Qt.
    explicit CTestPage(int* value) : m_pValue(value) { m_pEdit = new QLineEdit(this); }
    // Until this has run the edit is empty, and OnOK would then store 0, since toInt() of an empty
    // text gives 0. That is why the sheet has to leave a page that was not shown out of the apply
    // step.
    void OnInitDialog() override { m_pEdit->setText(QString::number(*m_pValue)); }
    // Returning false is the page's veto: the sheet has to stay open and show this page.
    bool OnKillActive() override
    {
        ++m_nChecks;
        return !m_bRefuse;
    }
    void OnOK() override
    {
        // The count shows whether the page was applied even when the value written equals the old
        // one.
        ++m_nApplied;
        *m_pValue = m_pEdit->text().toInt();
    }
    int* m_pValue;
    QLineEdit* m_pEdit;
    bool m_bRefuse = false;
    int m_nChecks = 0;
    int m_nApplied = 0;
};

// Builds a visible two-page sheet over two ints. The first page has been shown and holds its
// value, while the second is untouched until a test activates it. Tests type into a page's edit,
// send OK or Cancel through OnCommand and compare the int with the edit to see whether anything
// was applied.
class SheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before the first widget is created, so this comes ahead
        // of the sheet and its pages.
        TestApp();
        // The change marker is a global shared by all tests here. A nonzero value makes Cancel
        // ask, so each test has to start from zero.
        s_nConfigChanged = 0;
        m_pSheet = std::make_unique<CKvnPropertySheet>(CKvnPropertySheet::IDS_SERVER_CAPTION);
        // The fixture keeps these pointers only to look into the pages and does not delete them.
        m_pFirst = new CTestPage(&m_nFirst);
        m_pSecond = new CTestPage(&m_nSecond);
        m_pSheet->AddPage(m_pFirst, "First");
        m_pSheet->AddPage(m_pSecond, "Second");
        m_pSheet->m_nConfirmId = CKvnPropertySheet::IDS_SERVER_CONFIRM;
        m_pSheet->show();
        // Lets the pending show events run, so that the first page has loaded its value before a
        // test types over it.
        QApplication::processEvents();
    }
    void TearDown() override { s_nConfigChanged = 0; }

    int m_nFirst = 1;
    int m_nSecond = 2;
    // Declared after the two ints, so it is destroyed before them and the pages do not outlive the
    // values they point to.
    std::unique_ptr<CKvnPropertySheet> m_pSheet;
    CTestPage* m_pFirst = nullptr;
    CTestPage* m_pSecond = nullptr;
};

const std::string kCancelText = "All configuration changes will be lost. Do you wish to cancel all changes?";
const std::string kServerOkText = "The server configuration will be updated. Do you want to save all changes?";

// Answers the OK question first with No, then with Yes on the same sheet. The text typed before
// the No must survive it and be what the Yes finally stores.
TEST_F(SheetTest, OkAnsweredNoKeepsEveryPageAndSavesNothing)
{
    EXPECT_EQ(m_pSheet->windowTitle().toStdString(), "Server Configuration");
    EXPECT_FALSE(m_pSecond->IsInitDone()); // never shown: left alone
    m_pFirst->m_pEdit->setText("41");
    {
        // The block ends this answerer before the next one is set up, so each OK is checked
        // against its own list of boxes.
        BoxAnswerer boxes({QMessageBox::No});
        // In these tests OnCommand returns true when the sheet stays open and false once the
        // command has closed it.
        EXPECT_TRUE(m_pSheet->OnCommand(CKvnPropertySheet::IDOK));
        ASSERT_EQ(boxes.m_texts, std::vector<std::string>{kServerOkText});
        EXPECT_EQ(boxes.m_icons[0], QMessageBox::Information);
    }
    EXPECT_TRUE(m_pSheet->isVisible());
    EXPECT_EQ(m_pFirst->m_pEdit->text(), "41");
    // The edit already reads 41 while the value is still 1: typing changes only the page's copy.
    EXPECT_EQ(m_nFirst, 1);
    EXPECT_EQ(m_pFirst->m_nApplied, 0);

    BoxAnswerer boxes({QMessageBox::Yes});
    EXPECT_FALSE(m_pSheet->OnCommand(CKvnPropertySheet::IDOK));
    EXPECT_FALSE(m_pSheet->isVisible());
    EXPECT_EQ(m_pSheet->result(), QDialog::Accepted);
    EXPECT_EQ(m_nFirst, 41);
    EXPECT_EQ(m_pSecond->m_nApplied, 0); // a page never shown applies nothing
    EXPECT_EQ(m_nSecond, 2);
}

TEST_F(SheetTest, FailedPageCheckKeepsTheSheetOnThatPage)
{
    // Visiting the second page initialises it, so that it takes part in the checks on OK. Going
    // back makes the first page current, so a later switch to the second can only come from the
    // failed check.
    m_pSheet->SetActivePage(1);
    m_pSheet->SetActivePage(0);
    // Set after the page has been left, so that the refusal is met by OK and not by the page
    // switch above.
    m_pSecond->m_bRefuse = true;
    BoxAnswerer boxes({QMessageBox::Yes});
    EXPECT_TRUE(m_pSheet->OnCommand(CKvnPropertySheet::IDOK));
    EXPECT_TRUE(m_pSheet->isVisible());
    EXPECT_EQ(m_pSheet->GetActivePage(), m_pSecond);
    // The first page passes its check and still must not be applied: all checks come before the
    // first write, or a refusal would leave the configuration half updated.
    EXPECT_EQ(m_pFirst->m_nApplied + m_pSecond->m_nApplied, 0);
}

// The Cancel question depends on the marker, not on the edits. Text typed into a page is dropped
// silently as long as s_nConfigChanged is 0.
TEST_F(SheetTest, CancelWithoutMarkerClosesWithoutQuestionEvenAfterControlChanged)
{
    m_pFirst->m_pEdit->setText("99");
    BoxAnswerer boxes;
    EXPECT_FALSE(m_pSheet->OnCommand(CKvnPropertySheet::IDCANCEL));
    EXPECT_TRUE(boxes.m_texts.empty());
    EXPECT_FALSE(m_pSheet->isVisible());
    EXPECT_EQ(m_pSheet->result(), QDialog::Rejected);
    EXPECT_EQ(m_nFirst, 1);
}

TEST_F(SheetTest, CancelWithMarkerAsksAndNoKeepsTheSheet)
{
    // Any nonzero marker should do; other tests use 1 and 5.
    s_nConfigChanged = 3;
    {
        BoxAnswerer boxes({QMessageBox::No});
        EXPECT_TRUE(m_pSheet->OnCommand(CKvnPropertySheet::IDCANCEL));
        ASSERT_EQ(boxes.m_texts, std::vector<std::string>{kCancelText});
        EXPECT_EQ(boxes.m_icons[0], QMessageBox::Warning);
    }
    EXPECT_TRUE(m_pSheet->isVisible());
    BoxAnswerer boxes({QMessageBox::Yes});
    EXPECT_FALSE(m_pSheet->OnCommand(CKvnPropertySheet::IDCANCEL));
    EXPECT_EQ(boxes.m_texts.size(), 1u);
    EXPECT_FALSE(m_pSheet->isVisible());
    // Yes to the cancel question closes the sheet without applying, so the page's own edits are
    // lost as the question warns.
    EXPECT_EQ(m_pFirst->m_nApplied, 0);
}

// Closing the window leads into the same cancel path as the button, so without care the user would
// be asked twice. The test also makes sure that a close answered No leaves the sheet fully usable,
// with OK still asking its own question.
TEST_F(SheetTest, CloseButtonAsksOnceAndOkStillAsksItsQuestion)
{
    s_nConfigChanged = 1;
    {
        BoxAnswerer boxes({QMessageBox::No});
        m_pSheet->close();
        EXPECT_EQ(boxes.m_texts, std::vector<std::string>{kCancelText});
    }
    EXPECT_TRUE(m_pSheet->isVisible());
    // The closing state must be cleared when the user answers No, or the sheet would carry on as
    // if it were still being closed.
    EXPECT_FALSE(m_pSheet->m_bClosing);
    {
        BoxAnswerer boxes({QMessageBox::No});
        EXPECT_TRUE(m_pSheet->OnCommand(CKvnPropertySheet::IDOK));
        EXPECT_EQ(boxes.m_texts, std::vector<std::string>{kServerOkText});
    }
    BoxAnswerer boxes({QMessageBox::Yes});
    m_pSheet->close(); // Yes: the cancel that follows is not asked again
    EXPECT_EQ(boxes.m_texts.size(), 1u);
    EXPECT_EQ(boxes.m_unexpected, 0);
    EXPECT_FALSE(m_pSheet->isVisible());
    EXPECT_EQ(m_pSheet->result(), QDialog::Rejected);
}

TEST_F(SheetTest, EscapeGoesThroughTheCancelQuestion)
{
    s_nConfigChanged = 1;
    BoxAnswerer boxes({QMessageBox::No});
    // QDialog turns the Escape key into a call of reject(), so calling it directly takes the same
    // route as the key.
    m_pSheet->reject();
    EXPECT_EQ(boxes.m_texts.size(), 1u);
    EXPECT_TRUE(m_pSheet->isVisible());
}

// The owner can end the sheet while exec() is running. The marker is 5, which would normally bring
// up the cancel question, so the silence here comes from CancelByOwner and its m_bNoCancelConfirm
// flag.
TEST(SheetOwnerTest, CancelByOwnerClosesARunningSheetWithoutQuestion)
{
    TestApp();
    s_nConfigChanged = 5;
    int value = 7;
    CKvnPropertySheet sheet(CKvnPropertySheet::IDS_CLIENT_CAPTION);
    EXPECT_EQ(sheet.windowTitle().toStdString(), "Client Configuration");
    sheet.AddPage(new CTestPage(&value), "Only");
    sheet.m_nConfirmId = CKvnPropertySheet::IDS_CLIENT_CONFIRM;
    BoxAnswerer boxes;
    // exec() blocks, so the call is queued beforehand and runs inside its event loop. Naming the
    // sheet as context drops the call if the sheet is gone by then.
    QTimer::singleShot(0, &sheet, [&sheet] { sheet.CancelByOwner(); });
    EXPECT_EQ(sheet.exec(), QDialog::Rejected);
    EXPECT_TRUE(boxes.m_texts.empty());
    EXPECT_TRUE(sheet.m_bNoCancelConfirm);
    EXPECT_EQ(value, 7);
    // There is no fixture here to reset the global marker for the tests that follow.
    s_nConfigChanged = 0;
}

// Texts and numbers have to convert both ways without loss, because dialogs show the text and read
// the number back from it. Session and connection types are numbered separately: the same "TN3270E
// Protocol" is 28 in one and 9 in the other. A text that is not matched gives 1.
TEST(ConfigTextsTest, ConvertersAndTheirEdges)
{
    EXPECT_EQ(SessionTypeStrToEnum("TN3270E Protocol"), 28u);
    EXPECT_EQ(ConnectionTypeStrToEnum("TN3270E Protocol"), 9u);
    EXPECT_EQ(SessionTypeStrToEnum("tn3270e protocol"), 1u); // exact, case included
    EXPECT_EQ(ConnectionTypeStrToEnum("Something"), 1u);
    for (uint32_t type = 2; type <= 28; ++type) {
        // Preset so that a refused conversion can be seen to leave the caller's string alone. Type
        // 11 is the one gap between 2 and 28.
        std::string text = "unchanged";
        if (type == 11) {
            EXPECT_FALSE(SessionTypeEnumToStr(type, text));
            EXPECT_EQ(text, "unchanged");
            continue;
        }
        ASSERT_TRUE(SessionTypeEnumToStr(type, text)) << type;
        EXPECT_EQ(SessionTypeStrToEnum(text), type) << text;
    }
    for (uint32_t kind = 2; kind <= 9; ++kind)
        EXPECT_EQ(ConnectionTypeStrToEnum(ConnectionTypeEnumToStr(kind)), kind);
    // Kind 1, the result for unmatched texts, has no text of its own, so the round trip above
    // starts at 2.
    EXPECT_EQ(ConnectionTypeEnumToStr(1), "");
    EXPECT_EQ(EabDetectionStrToEnum("Never"), 2u);
    EXPECT_EQ(EabDetectionStrToEnum("Auto"), 3u);
    EXPECT_EQ(EabDetectionStrToEnum(LoadConfigString(61259)), 1u); // "Always" is never a value
    for (uint32_t parity = 1; parity <= 5; ++parity)
        EXPECT_EQ(ParityStrToEnum(ParityEnumToStr(parity)), parity);
    EXPECT_EQ(ParityEnumToStr(2), "Even");
    // Lower-case "odd" is not matched and yields 1. The parity loop shows that 1 also comes back
    // from its own text, so the result alone does not reveal a failed match.
    EXPECT_EQ(ParityStrToEnum("odd"), 1u);
    EXPECT_EQ(ParityEnumToStr(6), "");
}

// The fillers differ in how they treat a value that is not in the list. Language, EAB and
// connection lists end up with nothing selected, while the macro list falls back to its "-none-"
// entry.
TEST(ConfigTextsTest, ListFillersSelectByValue)
{
    TestApp();
    struct Case {
        uint32_t language;
        const char* shown; // nullptr: nothing selected
    };
    // Languages 1 and 2 share one entry, which agrees with the 16 entries expected below for the
    // values 2 to 17. The values 0 and 18 lie just outside and select nothing.
    const Case cases[] = {{1, "English (U.S.)"}, {2, "English (U.S.)"}, {7, "French QWERTY"},
                          {17, "Japanese Katakana"}, {0, nullptr}, {18, nullptr}};
    for (const Case& c : cases) {
        QComboBox list;
        InitCboxLanguage(&list, c.language);
        EXPECT_EQ(list.count(), 16);
        if (c.shown) {
            EXPECT_EQ(list.currentText().toStdString(), c.shown) << c.language;
        } else {
            EXPECT_EQ(list.currentIndex(), -1) << c.language;
        }
    }
    {
        QComboBox list;
        InitCboxLanguage(&list, 1);
        EXPECT_EQ(HostLanguageStrToEnum(list.currentText().toStdString()), 2u); // saved as 2
    }
    QComboBox eab;
    // Value 1 is what the converter returns for an unmatched text, so there is no entry to select.
    InitCboxEabDetection(&eab, 1);
    EXPECT_EQ(eab.count(), 2);
    EXPECT_EQ(eab.currentIndex(), -1);
    QComboBox connect;
    // Kind 9 does have a text, but it is not one of the two entries offered here.
    InitCboxConnect(&connect, 9);
    EXPECT_EQ(connect.count(), 2);
    EXPECT_EQ(connect.currentIndex(), -1);
    QComboBox macro;
    InitCboxMacro(&macro, "MYMACRO");
    EXPECT_EQ(macro.currentText().toStdString(), "-none-");
    QComboBox adapter;
    InitCboxAdapter(&adapter, 8);
    EXPECT_EQ(adapter.currentText().toStdString(), "Attachmate IRMA 3270 PCI Adapter");
}

// The validators are given no table; they look up the registered one, so the result depends on
// which CSysCfg is alive. Of the two port numbers passed, the first is the port already held and
// the second the one chosen. A taken port is refused only when these two differ.
TEST(ConfigTextsTest, ValidatorsReadTheRegisteredServerTables)
{
    TestApp();
    CSysCfg sys; // the registered usage tables while it lives
    // If another table were registered, the entries made below would go unseen and the checks
    // would pass for the wrong reason.
    ASSERT_EQ(kvn::GetConfigUsageTables(), &sys);
    sys.IpPortRegisterUsage(2000, USAGE_IN_USE);
    sys.CommPortRegisterUsage(3, USAGE_IN_USE);
    QDialog dialog;
    dialog.setWindowTitle("Owner");
    {
        BoxAnswerer boxes;
        EXPECT_TRUE(DDV_IpPort(true, &dialog, 2000, 2000)); // its own registration
        EXPECT_TRUE(DDV_IpPort(true, &dialog, 1999, 2001));
        EXPECT_TRUE(DDV_IpPort(false, &dialog, 1999, 2000)); // loading: no check
        EXPECT_TRUE(DDV_CommPort(true, &dialog, 3, 3));
        EXPECT_TRUE(DDV_CommPort(true, &dialog, 0, 40)); // outside the register
        EXPECT_TRUE(DDV_HostLanguage(true, &dialog, "Hebrew"));
        // Only the pointer matters to this check: an int holding 0 is accepted, a null pointer is
        // refused further down.
        int comm = 0;
        EXPECT_TRUE(DDV_HostComm(true, &dialog, &comm));
        EXPECT_TRUE(boxes.m_texts.empty());
    }
    // One answer for each of the four refusals. The texts are compared as a whole list, so their
    // order must follow the order of the calls.
    BoxAnswerer boxes({QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok});
    EXPECT_FALSE(DDV_IpPort(true, &dialog, 1999, 2000));
    EXPECT_FALSE(DDV_CommPort(true, &dialog, 0, 3));
    EXPECT_FALSE(DDV_HostLanguage(true, &dialog, ""));
    EXPECT_FALSE(DDV_HostComm(true, &dialog, nullptr));
    EXPECT_EQ(boxes.m_texts, (std::vector<std::string>{
                                 "The selected TCP/IP port is already in use.  Please select another port.",
                                 "The selected COM port is already in use.  Please select another port.",
                                 "Please select a language.",
                                 "Invalid host communications configuration.  Please enter all required properties.",
                             }));
    for (QMessageBox::Icon icon : boxes.m_icons)
        EXPECT_EQ(icon, QMessageBox::Warning);
}

// Sizes run from 1 to 500 and intervals from 1 to 365, both ends included. The rows try each end
// and the value just past it, plus a size that is not a number.
TEST(LogDialogTest, RangesOfSizeAndInterval)
{
    TestApp();
    struct Case {
        const char* size;
        const char* recycle;
        bool accepted;
    };
    const Case cases[] = {{"0", "7", false},  {"501", "7", false}, {"50", "0", false}, {"50", "366", false},
                          {"x", "7", false},  {"1", "1", true},    {"500", "365", true}};
    for (const Case& c : cases) {
        CLogCfg log;
        log.m_strFileName = "client.log";
        CLogDialog dialog;
        dialog.SetLog(log);
        dialog.show();
        dialog.MaxSizeEdit()->setText(c.size);
        dialog.RecycleEdit()->setText(c.recycle);
        // An answer is ready for every row; accepted rows leave it unused, which the count of
        // texts confirms.
        BoxAnswerer boxes({QMessageBox::Ok});
        EXPECT_EQ(dialog.OnOK(), c.accepted) << c.size << " " << c.recycle;
        EXPECT_EQ(boxes.m_texts.size(), c.accepted ? 0u : 1u);
        CLogCfg out;
        if (c.accepted) {
            dialog.GetLog(out);
            EXPECT_EQ(out.m_nMaxSizeMb, static_cast<uint32_t>(std::atoi(c.size)));
            EXPECT_EQ(out.m_nRecycleDays, static_cast<uint32_t>(std::atoi(c.recycle)));
            // The name is not edited here and has to pass through the dialog unchanged.
            EXPECT_EQ(out.m_strFileName, "client.log");
        }
    }
}

// The list covers levels 1 to 6, with level equal to index plus one, so index 5 is read back as 6.
// Levels 0 and 7 have no row. OK must then return the stored level, not one worked out from index
// -1.
TEST(LogDialogTest, LevelOutsideTheListIsKeptAndTheNameIsReadOnly)
{
    TestApp();
    for (uint32_t level : {0u, 7u}) {
        CLogCfg log;
        log.m_nLevel = level;
        CLogDialog dialog;
        dialog.SetLog(log);
        dialog.show();
        EXPECT_EQ(dialog.LevelList()->currentIndex(), -1);
        EXPECT_TRUE(dialog.FileEdit()->isReadOnly());
        EXPECT_TRUE(dialog.OnOK());
        CLogCfg out;
        dialog.GetLog(out);
        EXPECT_EQ(out.m_nLevel, level);
    }
    CLogCfg log;
    log.m_nLevel = 4;
    CLogDialog dialog;
    dialog.SetLog(log);
    dialog.show();
    EXPECT_EQ(dialog.LevelList()->currentText().toStdString(), "Information");
    dialog.LevelList()->setCurrentIndex(5);
    EXPECT_TRUE(dialog.OnOK());
    CLogCfg out;
    dialog.GetLog(out);
    EXPECT_EQ(out.m_nLevel, 6u);
}

// Returns the entries in list order, so one comparison covers both content and order.
QStringList Items(const QComboBox* list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->itemText(i);
    return items;
}

TEST(SerialDialogTest, FreePortsPlusItsOwnAndUnlistedBaudKept)
{
    TestApp();
    CSerialDirectCfgDlg dialog;
    // The index is the port number, so 33 entries cover ports 1 to 32 plus an entry 0 that is not
    // offered.
    dialog.m_arrayPortUsage.assign(33, USAGE_IN_USE);
    dialog.m_arrayPortUsage[1] = 0;
    dialog.m_arrayPortUsage[5] = 0;
    dialog.m_nPort = 3; // taken by this very line
    dialog.m_nBaudRate = 4800;
    dialog.m_bJournal = true;
    dialog.show();
    // The line's own port is taken by itself, so it has to be added to the free ones or it could
    // not be kept. It follows the free ports and is not sorted in among them.
    EXPECT_EQ(Items(dialog.PortList()), (QStringList{"COM 1", "COM 5", "COM 3"}));
    EXPECT_EQ(dialog.PortList()->currentText(), "COM 3");
    EXPECT_EQ(dialog.BaudList()->currentIndex(), -1);
    EXPECT_EQ(dialog.ParityList()->currentText(), "None");
    // Position 1 in that list is COM 5, not COM 1.
    dialog.PortList()->setCurrentIndex(1);
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_EQ(dialog.m_nPort, 5);
    // 4800 has no row in the baud list, so nothing is selected. With no choice made, OK keeps the
    // old rate.
    EXPECT_EQ(dialog.m_nBaudRate, 4800);
    EXPECT_TRUE(dialog.m_bJournal);
}

TEST(SerialDialogTest, OkWithoutPortRefusedAndHiddenPortKept)
{
    TestApp();
    {
        CSerialDirectCfgDlg dialog;
        dialog.m_arrayPortUsage.assign(33, 0);
        dialog.show();
        EXPECT_EQ(dialog.PortList()->count(), 32);
        // All ports are free, yet none is preselected, which leaves the choice to the user and
        // makes OK refuse.
        EXPECT_EQ(dialog.PortList()->currentIndex(), -1);
        BoxAnswerer boxes({QMessageBox::Ok});
        EXPECT_FALSE(dialog.OnOK());
        EXPECT_EQ(boxes.m_texts, std::vector<std::string>{"Please select a COM port."});
        EXPECT_TRUE(dialog.isVisible());
    }
    CSerialDirectCfgDlg dialog;
    // With port 0 and no usage table the list is hidden and a note stands in its place. OK must
    // then not demand a port, since the user has no way to pick one.
    dialog.m_nPort = 0;
    dialog.show();
    EXPECT_FALSE(dialog.PortList()->isVisible());
    EXPECT_TRUE(dialog.PortNote()->isVisible());
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_EQ(dialog.m_nPort, 0);
}

TEST(SerialDialogTest, SecondConstructorDefaults)
{
    TestApp();
    CSerialDirectCfgDlg dialog(0, nullptr);
    dialog.m_nPort = 2;
    dialog.show();
    EXPECT_EQ(dialog.BaudList()->currentText(), "2400");
    EXPECT_EQ(dialog.DataBitsList()->currentText(), "7");
    EXPECT_EQ(dialog.ParityList()->currentText(), "Even");
    EXPECT_EQ(dialog.StopBitsList()->currentText(), "1");
    // Found by object name. A missing control would give a null pointer here, so the name must
    // stay as it is in the dialog.
    EXPECT_TRUE(dialog.findChild<QAbstractButton*>("1082")->isChecked());
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_EQ(dialog.m_nFlowControl, 2);
    EXPECT_EQ(dialog.m_nParity, 2);
}

// Builds a modem entry as the dialog expects it: the name, a zero byte, then the port digits.
// Modem("First", "1") is 7 bytes long. The zero is added as a one-character string because
// appending the literal "\0" would add nothing.
std::string Modem(const std::string& name, const std::string& digits)
{
    return name + std::string(1, '\0') + digits;
}

TEST(ModemDialogTest, TakenClientPortsHiddenAndUnknownPortShown)
{
    TestApp();
    // A client configuration whose register marks port 2 taken, read from
    // its image as the client reads kvclient.dat.
    std::vector<uint8_t> image;
    {
        // Confined to this block so that it is gone before the loaded configuration takes its
        // place as the registered one.
        CKvnClientConfig fresh;
        image = kvn::StoreConfigImage(fresh);
    }
    // The stored image is scrambled, so it has to be unscrambled before a single entry can be
    // patched and before the loader reads it.
    CAcp::UnscrambleImage(image.data(), image.size());
    // Keeps the subtraction below from running under the start of the image.
    ASSERT_GT(image.size(), 31u * 4);
    // The register is the last 33 four-byte entries, so entry 2 begins 33 - 2 = 31 entries, or 124
    // bytes, before the end. Writing the one byte is enough because the low byte comes first and
    // the rest of a fresh entry is zero. The usage check further down confirms that the right
    // entry was hit.
    image[image.size() - 31 * 4] = USAGE_IN_USE; // entry 2 of the last 33
    std::unique_ptr<CObject> loaded =
        kvn::LoadConfigImage(image, RuntimeClassOf<CKvnClientConfig>(), kvn::ClientConfigRegistry());
    auto* client = dynamic_cast<CKvnClientConfig*>(loaded.get());
    ASSERT_NE(client, nullptr);
    // The dialog is not handed the configuration; it finds it through this registration, so the
    // loaded object has to outlive the dialog.
    ASSERT_EQ(CKvnClientConfig::GetRegistered(), client);
    ASSERT_EQ(client->CommPortCheckUsage(2), static_cast<uint32_t>(USAGE_IN_USE));
    const std::vector<std::string> modems{Modem("First", "1"), Modem("Taken", "2"), Modem("Second", ""),
                                          Modem("Third", "40")};
    CClientModemCfgDlg dialog;
    dialog.SetModemList(&modems);
    dialog.show();
    // Four modems go in and three come out, because "Taken" sits on port 2. The rows are Third,
    // Second, First.
    ASSERT_EQ(dialog.List()->topLevelItemCount(), 3);
    EXPECT_EQ(dialog.List()->topLevelItem(0)->text(0), "Third"); // reverse order
    EXPECT_EQ(dialog.List()->topLevelItem(0)->text(1), "COM 40");
    // An entry without digits is still listed, with nothing after "COM ".
    EXPECT_EQ(dialog.List()->topLevelItem(1)->text(1), "COM ");
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    dialog.List()->setCurrentItem(dialog.List()->topLevelItem(2));
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    EXPECT_TRUE(dialog.OnOK());
    ASSERT_NE(dialog.GetChosen(), nullptr);
    // The result points into the caller's vector and is not a copy, so the vector must stay alive
    // and unchanged while the choice is in use.
    EXPECT_EQ(dialog.GetChosen(), &modems[0]);
    EXPECT_EQ(CClientModemCfgDlg::ModemName(*dialog.GetChosen()), "First");
}

// Port 4 is taken in the server's register, yet the modem is listed in both dialogs. Without
// SetMode, OK checks that register, refuses with a box and stays open; in mode 2 the same choice
// goes through without a question.
TEST(ModemDialogTest, ServerTakenPortRefusedInModeOneAcceptedInModeTwo)
{
    TestApp();
    CSysCfg sys;
    sys.CommPortRegisterUsage(4, USAGE_IN_USE);
    const std::vector<std::string> modems{Modem("Line", "4")};
    {
        CClientModemCfgDlg dialog;
        dialog.SetModemList(&modems);
        dialog.show();
        dialog.List()->setCurrentItem(dialog.List()->topLevelItem(0));
        BoxAnswerer boxes({QMessageBox::Ok});
        EXPECT_FALSE(dialog.OnOK());
        EXPECT_EQ(boxes.m_texts.size(), 1u);
        EXPECT_TRUE(dialog.isVisible());
    }
    CClientModemCfgDlg dialog;
    dialog.SetMode(2);
    dialog.SetModemList(&modems);
    dialog.show();
    dialog.List()->setCurrentItem(dialog.List()->topLevelItem(0));
    BoxAnswerer boxes;
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_TRUE(boxes.m_texts.empty());
}

TEST(AdapterDialogTest, QelShowsNeverAndReturnsOnlyLocationAndAddress)
{
    TestApp();
    CQel3270AdapterCfgDlg dialog;
    dialog.m_strRegisterLocation = "06D0";
    dialog.m_strMemoryAddress = "ABCDE"; // not listed: kept unless picked
    dialog.show();
    // The EAB setting is fixed text in this dialog and not a choice, so OK has only the two
    // addresses to return.
    EXPECT_EQ(dialog.EabEdit()->text(), "Never");
    EXPECT_EQ(dialog.RegisterList()->currentText(), "06D0");
    // An address without a row leaves the list unselected. OK must not read that as an empty
    // choice, so "ABCDE" is expected back below.
    EXPECT_EQ(dialog.MemoryList()->currentIndex(), -1);
    dialog.RegisterList()->setCurrentText("0ED0");
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_EQ(dialog.m_strRegisterLocation, "0ED0");
    EXPECT_EQ(dialog.m_strMemoryAddress, "ABCDE");
}

TEST(AdapterDialogTest, IrmaBrowseOnlyForTheLocalServerAndSetsTheMarker)
{
    TestApp();
    s_nConfigChanged = 0;
    ::SetLocalServerConfig(0);
    {
        CIrma3tCfgDlg dialog;
        dialog.show();
        EXPECT_FALSE(dialog.BrowseButton()->isEnabled());
        EXPECT_EQ(dialog.MemoryList()->count(), 16);
        EXPECT_EQ(dialog.EabList()->currentText(), "Auto");
    }
    ::SetLocalServerConfig(1);
    CIrma3tCfgDlg dialog;
    // Replaces the file dialog with a fixed answer, so the click below cannot block waiting for a
    // user.
    dialog.SetFileChooser([](const std::string&) { return std::string("/opt/irma/micro.bin"); });
    dialog.show();
    EXPECT_TRUE(dialog.BrowseButton()->isEnabled());
    dialog.BrowseButton()->click();
    // Browsing sets the marker at once, before OK, so the sheet will ask on Cancel even if this
    // dialog is then dismissed.
    EXPECT_NE(s_nConfigChanged, 0);
    EXPECT_EQ(dialog.FileEdit()->text(), "/opt/irma/micro.bin");
    dialog.reject(); // the marker stays set; the opener changes nothing
    EXPECT_NE(s_nConfigChanged, 0);
    ::SetLocalServerConfig(0);
    // Cleared by hand, since the marker is global and this test has no fixture.
    s_nConfigChanged = 0;

    CIrma3tCfgDlg longName;
    // A name of 257 characters is too long and must be refused with a box when OK is pressed, not
    // cut short.
    longName.m_strFileName = std::string(257, 'a');
    longName.show();
    BoxAnswerer boxes({QMessageBox::Ok});
    EXPECT_FALSE(longName.OnOK());
    EXPECT_EQ(boxes.m_texts.size(), 1u);
}

TEST(AdapterDialogTest, PciSlotsFreePlusItsOwn)
{
    TestApp();
    // Indexed by slot number. Every slot is taken, so a row can appear only because the adapter
    // already holds that slot.
    std::vector<uint32_t> slotUsage(17, USAGE_IN_USE);
    {
        CAttachmatePciCfgDlg dialog;
        dialog.SetAvailablePorts(slotUsage);
        dialog.show();
        // A new adapter has no slot of its own, so the list is empty and OK has to refuse.
        EXPECT_EQ(dialog.SlotList()->count(), 0);
        BoxAnswerer boxes({QMessageBox::Ok});
        EXPECT_FALSE(dialog.OnOK());
        EXPECT_EQ(boxes.m_texts, std::vector<std::string>{"Please select a PCI Slot."});
    }
    CAttachmatePciCfgDlg dialog;
    dialog.SetAvailablePorts(slotUsage);
    // Slot 4 counts as taken because this adapter uses it, so it must still be offered and
    // selected, or editing the adapter would force a change of slot.
    dialog.m_nPciSlot = 4;
    dialog.m_nEabDetection = 2;
    dialog.show();
    EXPECT_EQ(Items(dialog.SlotList()), QStringList{"4"});
    EXPECT_EQ(dialog.EabList()->currentText(), "Never");
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_EQ(dialog.m_nPciSlot, 4);
    EXPECT_EQ(dialog.m_nEabDetection, 2u);
}

} // namespace
