#pragma once
// What the running server serves on, one text each ("1035 (clients)"): each
// listener notes its own once it listens, a start clears them all, and the
// program names them on its standard output once it serves.
#include <string>
#include <vector>

void NoteServedEndpoint(const std::string& text);
void ClearServedEndpoints();
std::vector<std::string> GetServedEndpoints();
