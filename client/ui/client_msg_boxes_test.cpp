// The client's message boxes: a bound on open boxes, the order of the
// waiting ones, ending by number and by key, open or waiting.
#include "client/ui/client_msg_boxes.h"

#include "basui/ui/kvn_msg_box.h"
#include "client/ui/client_ui_test_support.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <memory>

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

TEST_F(MsgBoxesTest, BoxesOpenWindowModalWithoutBlockingAndCascade)
{
    Show("one", 1, 11);
    Show("two", 1, 12);
    const auto open = m_pBoxes->OpenBoxes();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0]->windowModality(), Qt::WindowModal);
    EXPECT_EQ(open[0]->parentWidget(), m_pWindow.get());
    EXPECT_TRUE(open[1]->isVisible());
    EXPECT_EQ(open[1]->pos() - open[0]->pos(), QPoint(CKvnMsgBox::kCascadeStep, CKvnMsgBox::kCascadeStep));
}

TEST_F(MsgBoxesTest, WaitingBoxesOpenInOrderAsEarlierOnesClose)
{
    for (int i = 0; i < 10; ++i)
        Show("box" + std::to_string(i), 1, 100 + i);
    ASSERT_EQ(m_pBoxes->OpenCount(), CClientMsgBoxes::kMaxOpen);
    ASSERT_EQ(m_pBoxes->WaitingCount(), 2u);
    m_pBoxes->OpenBoxes()[3]->OnOK();
    Settle();
    std::vector<std::string> expected = {"box0", "box1", "box2", "box4", "box5", "box6", "box7", "box8"};
    EXPECT_EQ(OpenTexts(), expected);
    EXPECT_EQ(CKvnMsgBox::GetMsgBoxCount(), CClientMsgBoxes::kMaxOpen);
    m_pBoxes->OpenBoxes()[0]->reject(); // Escape closes a box the same way
    Settle();
    expected = {"box1", "box2", "box4", "box5", "box6", "box7", "box8", "box9"};
    EXPECT_EQ(OpenTexts(), expected);
    EXPECT_EQ(m_pBoxes->WaitingCount(), 0u);
}

TEST_F(MsgBoxesTest, EndingByKeyOrNumberReachesOpenAndWaitingBoxes)
{
    for (int i = 0; i < 8; ++i)
        Show("open" + std::to_string(i), i < 2 ? 5 : 6, 200 + i);
    Show("waits-a", 7, 300);
    Show("waits-b", 5, 301);
    Show("waits-c", 7, 302);

    EXPECT_TRUE(m_pBoxes->EndByKey(302)); // still waiting: dropped
    EXPECT_EQ(m_pBoxes->WaitingCount(), 2u);
    EXPECT_TRUE(m_pBoxes->EndByKey(207)); // open: ended
    EXPECT_FALSE(m_pBoxes->EndByKey(999));
    Settle();
    EXPECT_EQ(OpenTexts().back(), "waits-a");
    EXPECT_EQ(CKvnMsgBox::FindMsgBox(207), nullptr);

    m_pBoxes->EndByNumber(5); // two open, one waiting
    Settle();
    EXPECT_EQ(m_pBoxes->WaitingCount(), 0u);
    EXPECT_EQ(m_pBoxes->OpenCount(), 6u);
    for (CKvnMsgBox* box : m_pBoxes->OpenBoxes())
        EXPECT_GE(box->GetKey(), 202u) << box->GetText();
}

} // namespace
