#pragma once
// The pictures of the commands on the programs' toolbars, drawn here (16
// and 32 pixels) so that each says what its command does and no two
// commands share one.
#include <QIcon>

enum class CommandIcon {
    Sessions,   // a server with its sessions in a tree
    Scripts,    // a script's page
    Users,      // two people
    Log,        // a page of log lines
    Reset,      // the panels, with an arrow back
    HelpTopics, // a book with a question mark
    WhatsThis,  // the pointer with a question mark
    Save,       // a diskette
    Print,      // a printer
    BufferDump, // a page of hexadecimal
};

QIcon DrawnCommandIcon(CommandIcon kind);
