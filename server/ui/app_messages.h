#pragma once
// The catalogue messages the server application raises itself, and how it
// raises them: the message is logged at its level and handed to the main
// thread (ACP_MESSAGE_LOGNOTIFYEX) for the status bar, panel and boxes.
// Stands in for ::LogServerMessageEx until the main thread reads the
// message objects of the server's routing.
#include <cstdint>
#include <string>

// The object a LOGNOTIFYEX message carries (lParam); the receiver deletes it.
struct CAppLogMessage {
    uint32_t number = 0;
    uint32_t hAcp = 0;
    std::string parameter;
};

// Logs the message and posts it to the application's thread.
bool RaiseAppMessage(uint32_t number, uint32_t hAcp, const char* parameter = nullptr);
