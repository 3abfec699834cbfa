#pragma once
// CRexxMsgBox: a script's message to the operator (template 165): the
// message text on the background of its box kind, the script's and the
// server's names, and a caption by the message kind (0 "KVN_OP_ERROR
// Message", 1 "KVN_ERROR Message", any other "KVN_BROADCAST Message").
// The main window shows it under its rule for boxes, never in an event loop
// of its own.
#include "basui/ui/kvn_msg_box.h"

#include <cstdint>
#include <string>

class CRexxMsgBox : public CKvnMsgBox {
public:
    static constexpr int IDD = 165;
    static constexpr int IDC_ICON = 1174;
    static constexpr int IDC_SCRIPT = 1167;
    static constexpr int IDC_SERVER = 1168;
    static constexpr size_t kMaxScript = 254;
    static constexpr size_t kMaxServer = 23;
    // Icon resources by box kind.
    static constexpr int IDI_TEMPLATE = 124;
    static constexpr int IDI_YELLOW = 123;
    static constexpr int IDI_OTHER = 122;

    // kind: 0 operator error, 1 error, 2 broadcast.
    CRexxMsgBox(uint32_t kind, const std::string& scriptName, const std::string& serverName,
                const std::string& text, uint32_t key, QWidget* parent = nullptr);

    // The box kind of a message's box value: 0 red (2), 1 green (3), any
    // other yellow (4).
    static int BoxKindOf(uint32_t value);
    static const char* CaptionOf(uint32_t kind);

    // The base's initialisation, then caption, icon and names.
    bool OnInitDialog();

    uint32_t GetKind() const { return m_nKind; }
    int GetIconId() const { return m_nIconId; }
    const std::string& GetScriptName() const { return m_strScriptName; }
    const std::string& GetServerName() const { return m_strServerName; }

private:
    uint32_t m_nKind;
    std::string m_strScriptName;
    std::string m_strServerName;
    int m_nIconId = IDI_TEMPLATE;
};
