// Message boxes on Qt's offscreen platform: cascading, expiry with a set
// clock, and the main thread's messages served while a box runs modally.
#include "basui/ui/gui_test_app.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/qt_message_pump.h"
#include "basui/ui/server_status_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <thread>

namespace {

QApplication& App()
{
    return kvn_test::GuiTestApp();
}

class MsgBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        CKvnMsgBox::SetClock([this] { return m_now; });
        CKvnMsgBox::SetStringLookup([](uint32_t number, std::string& text) {
            if (number != 1100)
                return false;
            text = "KV01100\n\nKORVANE Server initialization completed successfully.";
            return true;
        });
    }
    void TearDown() override
    {
        CKvnMsgBox::DeleteMsgBox();
        CKvnMsgBox::SetClock(nullptr);
        CKvnMsgBox::SetStringLookup(nullptr);
    }
    std::time_t m_now = 1000;
};

TEST_F(MsgBoxTest, SecondBoxOpensDownAndRightOfTheFirst)
{
    auto* first = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_PRIORITY, 1100, 0);
    first->OnInitDialog();
    auto* second = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_ERROR, 1200, 0);
    second->OnInitDialog();
    EXPECT_EQ(second->pos() - first->pos(), QPoint(25, 25));
    EXPECT_EQ(first->GetSession(), 4095u);
    EXPECT_NE(first->GetText().find("completed successfully"), std::string::npos);
    // 1200 has no text here: the default message stands in.
    EXPECT_EQ(second->GetText(), "KV02700\n\nInvalid operation.");
    EXPECT_EQ(CKvnMsgBox::GetMsgBoxCount(), 2u);
    CKvnMsgBox::DeleteMsgBox(first);
    EXPECT_EQ(CKvnMsgBox::GetMsgBoxCount(), 1u);
}

// A box opens over the window it belongs to, not in the screen's middle:
// the boxes of two windows each over its own; a second box of the same
// window cascades from the first.
TEST_F(MsgBoxTest, BoxesOpenOverTheirOwnWindow)
{
    QWidget left;
    QWidget right;
    left.setGeometry(20, 30, 500, 400);
    right.setGeometry(280, 150, 500, 400);
    left.show();
    right.show();
    QApplication::processEvents();
    auto* ofLeft = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_ERROR, 1100, 0, &left);
    ofLeft->OnInitDialog();
    auto* ofRight = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_ERROR, 1100, 0, &right);
    ofRight->OnInitDialog();
    for (const auto& [box, owner] : {std::pair{ofLeft, &left}, std::pair{ofRight, &right}}) {
        const QRect frame = box->frameGeometry();
        EXPECT_NEAR(frame.center().x(), owner->frameGeometry().center().x(), 1);
        EXPECT_NEAR(frame.center().y(), owner->frameGeometry().center().y(), 1);
    }
    auto* again = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_ERROR, 1100, 0, &right);
    again->OnInitDialog();
    EXPECT_EQ(again->pos() - ofRight->pos(), QPoint(25, 25));
    CKvnMsgBox::DeleteMsgBox();
}

TEST_F(MsgBoxTest, ArgumentReplacesPlaceholder)
{
    CKvnMsgBox::SetStringLookup([](uint32_t, std::string& text) {
        text = "KV01202\n\nProfile %1 has errors.";
        return true;
    });
    auto* box = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_ERROR, 1202, 7, "/kvsvrprf.txt");
    box->OnInitDialog();
    EXPECT_EQ(box->GetText(), "KV01202\n\nProfile /kvsvrprf.txt has errors.");
    EXPECT_EQ(box->GetSession(), 7u);
}

TEST_F(MsgBoxTest, TextBoxShowsItsTextCutAndIsFoundByItsKey)
{
    const uint32_t key = (201u << 16) | 4094u;
    auto* catalogue = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_PRIORITY, 1100, 5);
    // A text with a catalogue head and "%1" is shown as it is, first 255
    // characters only; the lookup is never asked.
    const std::string text = "KV01100\n\n%1 " + std::string(300 - 12, 'x');
    auto* box = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_PRIORITY, text, key);
    box->SetKind(3);
    box->OnInitDialog();
    EXPECT_EQ(box->GetText(), text.substr(0, 255));
    EXPECT_EQ(box->GetMessageId(), 0u);
    EXPECT_EQ(box->m_nColourKind, 3);
    EXPECT_EQ(CKvnMsgBox::FindMsgBox(key), box);
    EXPECT_EQ(CKvnMsgBox::FindMsgBox(5), catalogue);
    EXPECT_EQ(CKvnMsgBox::FindMsgBox(6), nullptr);
    CKvnMsgBox::DeleteMsgBox(box);
    EXPECT_EQ(CKvnMsgBox::FindMsgBox(key), nullptr);
}

TEST_F(MsgBoxTest, ExpiryEndsBoxesOlderThanFourteenSeconds)
{
    auto* old = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_WARNING, 1100, 0);
    m_now += 1;
    auto* young = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_WARNING, 1100, 0);
    int oldResult = -1;
    int youngResult = -1;
    // Both boxes run nested, as boxes of the server do; the check runs from
    // inside the inner one when the older box is 15 s and the younger 14 s old.
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [&] {
            m_now += 14;
            CKvnMsgBox::CancelExpiredMsgBoxes();
            EXPECT_FALSE(old->isVisible());
            EXPECT_TRUE(young->isVisible());
            young->OnOK();
        });
        youngResult = young->DoModal();
    });
    oldResult = old->DoModal();
    EXPECT_EQ(oldResult, QDialog::Rejected);
    EXPECT_EQ(youngResult, QDialog::Accepted);
    EXPECT_FALSE(young->IsActive());
    EXPECT_TRUE(old->IsActive());
}

// The GUI thread's message thread, served by the Qt event loop.
class GuiThread : public kvn::MessageThread {
public:
    std::atomic<int> served{0};
    uint32_t lastId = 0;

protected:
    void dispatch(const kvn::Message& msg) override
    {
        lastId = msg.id;
        ++served;
        CKvnMsgBox::CancelMsgBox();
    }
};

TEST_F(MsgBoxTest, MessagePostedWhileABoxIsModalIsServed)
{
    GuiThread gui;
    CQtMessagePump pump(gui);
    ASSERT_TRUE(gui.attachToCurrentThread(&pump));
    auto* box = new CKvnMsgBox(CKvnMsgBox::IDD_KVN_PRIORITY, 1100, 0);
    std::thread poster;
    QTimer::singleShot(0, [&] {
        poster = std::thread([&] { kvn::PostToThread(gui.threadId(), 0x1C40, 2, 1); });
    });
    // The box ends only when the posted message is dispatched (it cancels the
    // box), so DoModal returning proves the modal loop served the queue.
    EXPECT_EQ(box->DoModal(), QDialog::Rejected);
    poster.join();
    EXPECT_EQ(gui.served.load(), 1);
    EXPECT_EQ(gui.lastId, 0x1C40u);
    gui.queue().quit();
    gui.pumpPending();
}

TEST_F(MsgBoxTest, StatusPanelKeepsWarningAndResetsToInformation)
{
    CServerStatusDlg panel;
    ASSERT_TRUE(panel.Create(nullptr, CServerStatusDlg::IDD, 0, 59400, 0));
    panel.InitDlgItems("Prod");
    EXPECT_EQ(panel.GetTitle(), "Prod Server Status");
    int changed = 0;
    panel.SetStatusChanged([&] { ++changed; });
    panel.UpdateServerStatusPanel(4095, 17300);
    panel.UpdateServerStatusPanel(4095, 17400);
    EXPECT_EQ(panel.Rows().GetState(5), CServerStatusRows::STATUS_WARNING);
    panel.OnStatusReset(5);
    EXPECT_EQ(panel.Rows().GetState(5), CServerStatusRows::STATUS_INFORMATION);
    panel.OnStatusReset(5);
    EXPECT_EQ(changed, 1);
    panel.UpdateServerName("Main Server");
    EXPECT_EQ(panel.GetTitle(), "Main Server Status");
}

} // namespace
