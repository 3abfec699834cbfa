#pragma once
// CGlass: the glass-teletype emulator. Printable bytes appear at the cursor
// and wrap at 80 columns, the screen scrolls at the bottom, and the only
// controls are backspace, line feed and carriage return. Keys go to the host
// as single bytes.
#include "emul2/emul2.h"

class CGlass : public CEmul2 {
public:
    CGlass();
    int Process() override;
    // Translates an ACP key code and sends it; 64 for a function key, else 0.
    int SendKey(int key);
    // The byte a key sends (0: nothing); sets isFunctionKey for PF1 to PF24.
    static int TranslateKey(int key, bool* isFunctionKey);
    // The ready text and type name glass_new uses for a session.
    static std::string ReadyText(const CEmulBase& session);
    static const char* TypeName(const CEmulBase& session);
};

// The Message Collector screen made by mc_new.
class CMcGlass : public CGlass {
public:
    ~CMcGlass() override;
};
