#pragma once
// The server's message catalogue: operator and user messages by number. A
// number also says where the message goes (CAcp::DecodeMessageId: component,
// level, whether the users are told, whether it is logged).
#include <cstdint>
#include <string>
#include <string_view>

// The catalogue text of a number: "KV" and the five-digit number, two line
// ends, then the text with "%1" where the parameter goes. False when the
// number has no text. A text that only fills another message's parameter
// (8702, 8802) has no head and no line ends.
bool LoadServerMessage(uint32_t number, std::string& text);

// The text as it is logged and shown (FormatCatalogueMessage,
// basui/catalogue_text.h).
std::string FormatServerMessage(std::string_view text, std::string_view parameter);

// The catalogue text of a number with "%1" and "%2" filled; empty when the
// number has no text.
std::string FillServerMessage(uint32_t number, std::string_view first, std::string_view second);
