// The client's console starter over a link to a scripted server: the select
// reserves the console on the link's side, the GUI thread gives it its
// frame and pump, the screen is painted, a typed key reaches the wire, and
// closing the window deselects the session, after which the console goes
// with its frame.
#include "clicom/clicom_test_support.h"
#include "client/client_registry.h"
#include "client/session_descriptor.h"
#include "consol/host_session_thread.h"
#include "consol/ui/console_mainframe.h"
#include "consol/ui/gui_console_starter.h"
#include "consol/ui/gui_rig.h"
#include "consol/ui/host_session_view.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMenu>

namespace {

// The waits follow the order in which things must happen: the console exists, the select is on the
// wire, the reply and screen are pushed, and then the frame is checked. Pushing the reply earlier
// would answer a request that had not yet been seen.
TEST(GuiConsoleStarter, SelectShowsTheConsoleAndCloseDeselects)
{
    consolgui::App();
    clicomtest::LinkRig rig;
    ASSERT_TRUE(rig.Start());
    kvn::consol::CGuiConsoleStarter starter([] { return kvn::consol::ConsoleSettings{}; }, true);
    rig.link->SetConsoleStarter(starter.Starter());
    // Qt events are processed in each poll because the frame and its painting live on this thread;
    // without that, conditions that depend on them would not change while the test waits.
    auto waitFor = [&](const std::function<bool()>& cond) {
        return rig.WaitFor([&] {
            QApplication::processEvents();
            return cond();
        });
    };

    CSessionDescriptor descriptor(&rig.server, "MC", 12);
    // The message carries the address of this binding, and the binding points at the descriptor,
    // so both must stay in scope until the posted message has been handled.
    CAcpRequestBind binding;
    binding.msgid = ACP_REQUEST_SELECTSESSION;
    binding.hRequest = 301;
    binding.hSession = 12;
    binding.object = &descriptor;
    binding.linkHandler = rig.link;
    ASSERT_TRUE(::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_SELECTSESSION, reinterpret_cast<uintptr_t>(rig.link),
                                 reinterpret_cast<intptr_t>(&binding)));
    ASSERT_TRUE(waitFor([&] { return starter.Count() == 1; }));
    // The session sits in the low 16 bits and the request in the high 16: 12 and 301 (0x12D) give
    // 0x012D000C. The reply below must carry the same value.
    const uint32_t selectHAcp = 12u | 301u << 16;
    ASSERT_TRUE(waitFor([&] {
        const std::vector<uint8_t> w = rig.device->Written();
        // The output is read as 24-byte records with the id at offset 4 and the handle at offset
        // 12. The bound keeps both reads inside the bytes written so far.
        for (size_t at = 0; at + 24 <= w.size(); at += 24)
            if (clicomtest::WordAt(w, at + 4) == ACP_REQUEST_SELECTSESSION && clicomtest::WordAt(w, at + 12) == selectHAcp)
                return true;
        return false;
    }));

    std::vector<uint8_t> context(28, 0);
    clicomtest::PutWord(context, 0, 1);
    clicomtest::PutWord(context, 12, 25);
    clicomtest::PutWord(context, 16, 80);
    clicomtest::PutWord(context, 24, 1);
    rig.device->Push(clicomtest::Image(ACP_RESPONSE_SELECTSESSION, selectHAcp, 0, context));
    rig.device->Push(clicomtest::ScreenImage(12, 5, 0, 25, 80, 0, {0x001F00DB, 0x00070049}, ACP_OUTPUT_FULLSCREEN));
    CConsoleMainframe* frame = starter.FrameOf(0);
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(waitFor([&] {
        CHostSessionDoc* doc = starter.ConsoleOf(0)->GetDocument();
        return frame->isVisible() && frame->View() && doc && !doc->IsEmpty();
    }));
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("MC on TESTSVR - KORVANE Client"));
    EXPECT_FALSE(frame->Menu(CConsoleMainframe::k3270)->menuAction()->isVisible()) << "a telnet keypad";
    EXPECT_NE(frame->Action(CConsoleMainframe::ID_BUFFER_DUMP), nullptr);
    CHostSessionView* view = frame->View();
    const QImage& image = view->RenderScreen();
    const QSize cell = view->CellSize();
    // The first cell pushed is 0x001F00DB: character 0xDB is code page 437's solid block, and
    // attributes 0x1F give bright white on blue, so 196 + 59 = 255 in each component. The mask
    // drops the alpha byte.
    EXPECT_EQ(image.pixel(cell.width() / 2, cell.height() / 3) & 0xFFFFFF, qRgb(255, 255, 255) & 0xFFFFFF);

    // Clearing first puts the keystroke at offset 0 of the next read instead of behind the select
    // request.
    rig.device->ClearWritten();
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier, 67, 0xFFBE, 0);
    // sendEvent calls the view's handler directly, so the test does not depend on the window
    // holding the focus.
    QApplication::sendEvent(view, &f1);
    ASSERT_TRUE(rig.device->WaitWritten(24));
    const std::vector<uint8_t> key = rig.device->Written();
    EXPECT_EQ(clicomtest::WordAt(key, 4), ACP_INPUT_KEYSTROKE);
    EXPECT_EQ(clicomtest::WordAt(key, 16), 0xE001u);

    // Closing the window asks for the deselect; the console ends and goes.
    frame->close();
    ASSERT_TRUE(waitFor([&] { return clicomtest::LinkRig::Saw(rig.climgr_seen, ACP_SVRHNDLR_SHUTNOTIFYSESSION); }));
    ASSERT_TRUE(waitFor([&] { return starter.Count() == 0; }));
    EXPECT_EQ(rig.link->GetBoundConsoleCount(), 0u);
    // These recorded messages carry a heap record in wParam, and the test frees it here because
    // the list holds it just as a number.
    for (const clicomtest::Seen& s : rig.ui_seen) {
        if (s.id == ACP_CLIAPP_REGSETSESSION)
            delete reinterpret_cast<CRegSessionRecord*>(s.wParam);
    }
}

} // namespace
