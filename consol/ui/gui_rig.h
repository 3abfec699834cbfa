/*
 * Builds the surroundings a console widget needs in a test and collects what the input emits. A
 * test makes a DocRig, passes cells through Screen, lets a widget work on doc and input, and then
 * reads sent and refusals. Cells travel as 32-bit values, character below and attributes above,
 * and Screen splits them for the document.
 */
#pragma once
// The console widget tests' rig: the offscreen application, a document with
// its input (keystrokes recorded, never sent) and helpers that put screens
// into it.
#include "acp/acp_ids.h"
#include "acp/acp_msg_screen.h"
#include "consol/console_frame.h"
#include "consol/console_input.h"
#include "consol/host_session_doc.h"

#include <QApplication>

#include <memory>
#include <string>
#include <vector>

namespace consolgui {

inline QApplication& App()
{
    // QApplication keeps references to argc and argv, so they are static and outlive the call.
    static int argc = 1;
    static char name[] = "consol_gui_test";
    static char* argv[] = {name, nullptr};
    // The platform is read when the application is constructed, so the variable must be set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

struct Sent {
    uint32_t id;
    uint32_t hAcp;
    uint32_t lParam;
};

struct DocRig {
    // The input's callbacks hold this rig's address, so a rig must stay where it was built.
    explicit DocRig(uint32_t rows = 25, uint32_t cols = 80, uint32_t keypad = 1,
                    kvn::consol::ConsoleSettings settings = {})
        : input([this](uint32_t id, uint32_t hAcp, uint32_t lParam) {
              sent.push_back({id, hAcp, lParam});
              return true;
          },
                [this](const std::string& text) { refusals.push_back(text); })
    {
        App();
        doc = std::make_unique<CHostSessionDoc>(&frame, settings);
        doc->SetSession(nullptr, "SESS", 3, 9);
        doc->OnNewDocument(rows, cols, keypad, 0);
        input.SetSessionHandle(9);
    }
    // A full screen of cells (character | attributes << 16), cursor at cursor.
    void Screen(const std::vector<uint32_t>& cells, uint32_t cursor = 0, uint32_t flags = 0)
    {
        // The size comes from the document, not from the number of cells passed in, so a caller
        // supplies rows times columns cells; Blank gives a vector of that length.
        AcpScreenUpdate update;
        update.rows = doc->GetRows();
        update.cols = doc->GetCols();
        update.cursor = cursor;
        update.flags = flags;
        for (uint32_t c : cells)
            update.cells.push_back({static_cast<uint16_t>(c & 0xFFFF), static_cast<uint16_t>(c >> 16)});
        doc->FullScreen(update);
    }
    std::vector<uint32_t> Blank(uint16_t attributes = 0x0007) const
    {
        return std::vector<uint32_t>(doc->GetCellCount(), uint32_t{' '} | uint32_t{attributes} << 16);
    }

    kvn::consol::IConsoleFrame frame;
    std::vector<Sent> sent;
    std::vector<std::string> refusals;
    kvn::consol::CConsoleInput input;
    std::unique_ptr<CHostSessionDoc> doc;
};

// Cell(0xDB, 0x1F) gives 0x001F00DB, the form Screen takes.
inline uint32_t Cell(uint8_t ch, uint16_t attributes) { return uint32_t{ch} | uint32_t{attributes} << 16; }

} // namespace consolgui
