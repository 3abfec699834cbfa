#pragma once
// Formatting of catalogue texts, shared by every program that raises
// catalogue messages (the server and the client have catalogues of their
// own, but a text is formatted one way).
#include <string>
#include <string_view>

// The text as it is logged and shown: "%1" replaced by the parameter text,
// and the line-end pair after "KVnnnnn" turned into four blanks, so that a
// log entry stays one line.
std::string FormatCatalogueMessage(std::string_view text, std::string_view parameter);
