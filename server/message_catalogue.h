#pragma once
// The server's message catalogue: operator and user messages by number. A
// number also says where the message goes (CAcp::DecodeMessageId: component,
// level, whether the users are told, whether it is logged).
#include <cstdint>
#include <string>
#include <string_view>

// The catalogue text of a number: "KV" and the five-digit number, two line
// ends, then the text with "%1" where the parameter goes. False when the
// number has no text.
bool LoadServerMessage(uint32_t number, std::string& text);

// The text as it is logged and shown (FormatCatalogueMessage,
// basui/catalogue_text.h).
std::string FormatServerMessage(std::string_view text, std::string_view parameter);
