// The client's message boxes: one box up at a time, the order of the
// waiting ones, Return and Escape answering the front one, ending by
// number and by key, open or waiting.
#include "client/ui/client_msg_boxes.h"

#include "basui/ui/kvn_msg_box.h"
#include "client/ui/client_ui_test_support.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

class MsgBoxesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        m_pWindow = std::make_unique<QWidget>();
        m_pBoxes = std::make_unique<CClientMsgBoxes>(m_pWindow.get());
        m_pWindow->show();
    }

    void TearDown() override
    {
        m_pBoxes.reset();
        m_pWindow.reset();
    }

    // A plain-text box with the text and key given.
    void Show(const std::string& text, uint32_t number, uint32_t key)
    {
        m_pBoxes->Show(
            [text, key](QWidget* parent) { return new CKvnMsgBox(CKvnMsgBox::IDD_KVN_ERROR, text, key, parent); },
            number, key);
    }

    static void Settle()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

    std::vector<std::string> OpenTexts() const
    {
        std::vector<std::string> texts;
        for (CKvnMsgBox* box : m_pBoxes->OpenBoxes())
            texts.push_back(box->GetText());
        return texts;
    }

    std::unique_ptr<QWidget> m_pWindow;
    std::unique_ptr<CClientMsgBoxes> m_pBoxes;
};

TEST_F(MsgBoxesTest, BoxesOpenWindowModalWithoutBlocking)
{
    Show("one", 1, 11);
    const auto open = m_pBoxes->OpenBoxes();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]->windowModality(), Qt::WindowModal);
    EXPECT_EQ(open[0]->parentWidget(), m_pWindow.get());
    EXPECT_TRUE(open[0]->isVisible());
}

// A box opened while others are up waits behind them and shows once they
// are answered; Return answers the box in front.
TEST_F(MsgBoxesTest, WaitingBoxesOpenInOrderAsEarlierOnesClose)
{
    const size_t count = CClientMsgBoxes::kMaxOpen + 3;
    for (size_t i = 0; i < count; ++i)
        Show("box" + std::to_string(i), 1, static_cast<uint32_t>(100 + i));
    ASSERT_EQ(m_pBoxes->OpenCount(), CClientMsgBoxes::kMaxOpen);
    ASSERT_EQ(m_pBoxes->WaitingCount(), 3u);
    EXPECT_EQ(CKvnMsgBox::GetMsgBoxCount(), CClientMsgBoxes::kMaxOpen) << "a waiting box is not made yet";
    std::vector<std::string> answered;
    for (size_t i = 0; i < count; ++i) {
        ASSERT_FALSE(m_pBoxes->OpenBoxes().empty()) << i;
        CKvnMsgBox* front = m_pBoxes->OpenBoxes().front();
        EXPECT_TRUE(front->isVisible());
        answered.push_back(front->GetText());
        // Return takes the default button; Escape closes a box the same way.
        QKeyEvent key(QEvent::KeyPress, i % 2 == 0 ? Qt::Key_Return : Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(front, &key);
        Settle();
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < count; ++i)
        expected.push_back("box" + std::to_string(i));
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(m_pBoxes->OpenCount(), 0u);
    EXPECT_EQ(m_pBoxes->WaitingCount(), 0u);
}

TEST_F(MsgBoxesTest, EndingByKeyOrNumberReachesOpenAndWaitingBoxes)
{
    std::vector<std::string> shown;
    auto seen = [this, &shown] {
        for (const std::string& text : OpenTexts())
            if (std::find(shown.begin(), shown.end(), text) == shown.end())
                shown.push_back(text);
    };
    for (size_t i = 0; i < CClientMsgBoxes::kMaxOpen; ++i)
        Show("open" + std::to_string(i), 6, static_cast<uint32_t>(200 + i));
    Show("waits-a", 7, 300);
    Show("waits-b", 5, 301);
    Show("waits-c", 7, 302);
    seen();

    EXPECT_TRUE(m_pBoxes->EndByKey(302)); // still waiting: dropped
    EXPECT_EQ(m_pBoxes->WaitingCount(), 2u);
    EXPECT_TRUE(m_pBoxes->EndByKey(200)); // open: ended
    EXPECT_FALSE(m_pBoxes->EndByKey(999));
    Settle();
    seen();
    EXPECT_EQ(OpenTexts().back(), "waits-a");
    EXPECT_EQ(CKvnMsgBox::FindMsgBox(200), nullptr);

    m_pBoxes->EndByNumber(5); // the waiting one
    EXPECT_EQ(m_pBoxes->WaitingCount(), 0u);
    m_pBoxes->EndByNumber(7); // the open one
    Settle();
    seen();
    EXPECT_EQ(m_pBoxes->OpenCount(), CClientMsgBoxes::kMaxOpen - 1);
    for (const std::string& text : shown)
        EXPECT_TRUE(text != "waits-b" && text != "waits-c") << text << " was shown after it was ended";
}

} // namespace
