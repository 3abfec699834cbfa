#pragma once
// The client's message catalogue: operator messages by number. Each text is
// "KV" and the five-digit number, two line feeds, then the text with "%1"
// where the parameter goes. Numbers of the server's own catalogue that a
// server sends its users are found there.
#include <cstdint>
#include <string>

// False when the number has no text.
bool LoadClientMessage(uint32_t number, std::string& text);
