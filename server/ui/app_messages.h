#pragma once
// The catalogue messages the server application raises itself, and how it
// raises them: the message is logged at its level and handed to the main
// thread (ACP_MESSAGE_LOGNOTIFYEX) for the status bar, panel and boxes.
// Stands in for ::LogServerMessageEx until the main thread reads the
// message objects of the server's routing.
#include <cstdint>
#include <memory>
#include <string>

// The object a LOGNOTIFYEX message carries (lParam); the receiver deletes it.
struct CAppLogMessage {
    uint32_t number = 0;
    uint32_t hAcp = 0;
    std::string parameter;
};

// A LOGNOTIFYEX notice comes in one of two forms: the application's own
// record in lParam, or the routing's message object in wParam (number at
// body offset 24, the parameter text from 28 up to its zero). Takes either,
// releasing the message object, and returns the record (null for neither).
std::unique_ptr<CAppLogMessage> TakeAppLogNotice(uintptr_t wParam, intptr_t lParam);

// Logs the message and posts it to the application's thread.
bool RaiseAppMessage(uint32_t number, uint32_t hAcp, const char* parameter = nullptr);
