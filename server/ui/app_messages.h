#pragma once
// The catalogue messages the server application raises itself, and how it
// raises them: the message is logged at its level and handed to the main
// thread (ACP_MESSAGE_LOGNOTIFYEX) for the status bar, panel and boxes.
// Stands in for the server's message routing until that is in the build.
#include <cstdint>
#include <string>

// "KVnnnnn", two line ends and the text ("%1" where the parameter goes).
bool LoadAppMessage(uint32_t number, std::string& text);
// The text with "%1" replaced and the line ends after the number as four
// blanks, as the log shows it.
std::string FormatAppMessage(const std::string& text, const std::string& parameter);

// The object a LOGNOTIFYEX message carries (lParam); the receiver deletes it.
struct CAppLogMessage {
    uint32_t number = 0;
    uint32_t hAcp = 0;
    std::string parameter;
};

// Logs the message and posts it to the application's thread.
bool RaiseAppMessage(uint32_t number, uint32_t hAcp, const char* parameter = nullptr);
