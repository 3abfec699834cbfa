#pragma once
// CSessionWindowRecord: a console window's state as a closing console posts
// it to the user-interface thread with ACP_CLIAPP_REGSETSESSION (wParam the
// record, lParam 0). The receiver stores it under the server's key of the
// client's registry key (below "Servers and Sessions", the session's key;
// "Generic_REXX_Session" for the shared REXX entry) and deletes it.
#include <cstdint>
#include <string>

class CServerDescriptor;

struct CSessionWindowRecord {
    // Widths of the text fields as the record stores them (with the zero).
    static constexpr size_t kFontWidth = 40;
    static constexpr size_t kNameWidth = 64;
    static constexpr size_t kWindowSizeWidth = 4;
    static constexpr const char* kGenericRexxSession = "Generic_REXX_Session";

    CServerDescriptor* m_pServer = nullptr; // the session's server (borrowed)
    int32_t m_nAutoSelect = 0;              // 1: open the session again at the next connect
    int32_t m_nTop = 0;
    int32_t m_nBottom = 0;
    int32_t m_nLeft = 0;
    int32_t m_nRight = 0;
    std::string m_strFont;        // at most 39 characters
    std::string m_strSessionName; // at most 63 characters
    std::string m_strWindowSize;  // "Min", "Max" or "Win"
    int32_t m_nStatusBar = 0;
    int32_t m_nToolBar = 0;
};
