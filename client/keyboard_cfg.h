#pragma once
// CKeyboardCfg: the keyboard settings of the client's session consoles,
// stored in kvclient.dat.
#include "config/archive.h"

#include <cstdint>

class CClientCommandLine;

// Keyboard layouts of the session consoles (their names belong to the
// client configuration's pages).
enum : uint32_t {
    KEYBOARD_TYPE_DEFAULT = 1,
    KEYBOARD_TYPE_QEL3270A = 2,
    KEYBOARD_TYPE_QEL3270B = 3,
    KEYBOARD_TYPE_HOBTYPE7 = 4,
    KEYBOARD_TYPE_KB3270 = 5,
};

class CKeyboardCfg : public CObject {
    KVN_DECLARE_SERIAL(CKeyboardCfg)
public:
    static constexpr uint32_t kVersion = 2;

    CKeyboardCfg() = default;
    virtual ~CKeyboardCfg() = default;
    CKeyboardCfg(const CKeyboardCfg& other) : CObject() { Copy(other); }
    CKeyboardCfg& operator=(const CKeyboardCfg& other) { return Copy(other); }

    // Own version, keyboard type, keyboard language (three 32-bit values).
    void Serialize(CArchive& ar) override;

    // Copies type and language.
    virtual CKeyboardCfg& Copy(const CKeyboardCfg& other);
    CKeyboardCfg& Assign(const CKeyboardCfg& other) { return Copy(other); }
    virtual bool IsEqual(const CKeyboardCfg& other) const;
    virtual void DumpContents() const;

    // Sets the type from the command line's keyboard option (upper-cased:
    // "KB3270" 5, "QEL3270A" 2, "QEL3270B" 3, "HOBTYPE7" 4, any other 1).
    // False, and nothing changed, without a command line or option.
    bool Init(const CClientCommandLine* commandLine);
    // The type of a keyboard option text, as Init maps it.
    static uint32_t TypeOfOption(const std::string& option);

    uint32_t m_nVersion = kVersion;
    uint32_t m_nKeyboardType = KEYBOARD_TYPE_DEFAULT; // 1 to 7 or 51
    uint32_t m_nKeyboardLanguage = 2;                 // never changed by the client
};
