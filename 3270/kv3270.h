#pragma once
// The adapter screen translation library libkv3270.so (Kv3270.dll): turns a
// 3270 coax adapter's display buffer into a session's cells and ACP key codes
// into the adapter's keystroke bytes. It has no emulator object; the server
// binds these entries by name (prefix "Kv3270").
#include <cstdint>
#include <cstdio>

#include "emul2/emul_plugin.h"

// The version the library's version entry answers.
inline constexpr int KV3270_VERSION = 2;
// The longest keystroke string ConvertKeystroke writes.
inline constexpr int KV3270_KEYSTROKE_MAX = 4;
// Offset of a position's extended attribute from its display byte.
inline constexpr int KV3270_EXTENDED_OFFSET = 4096;
// Result flags of TranslateScreen, gathered from the operator information area.
inline constexpr int KV3270_OIA_INHIBITED = 0x01;
inline constexpr int KV3270_OIA_F = 0x02;
inline constexpr int KV3270_OIA_QUESTION = 0x04;
inline constexpr int KV3270_OIA_DIGIT = 0x10;
// Translation mode: 2 never uses extended attributes.
inline constexpr int KV3270_MODE_NEVER = 2;

// The entries' signatures are those of the loader (emul2/emul_plugin.h):
// TranslateScreen translates the buffer (OIA row, then rows x columns display
// bytes, their extended attributes 4096 bytes further) into
// cells[(rows + 1) * columns]: the screen, then the status row; hostCode is
// not used; the dump table goes to dump when it is not null; the result is
// the OIA flags, and a size whose buffer would not fit an 8192-byte adapter
// window is refused (0, nothing set). ConvertKeystroke converts one key into
// at most KV3270_KEYSTROKE_MAX bytes (out, *outLength), reading and updating
// *kanaMode; nonzero when the bytes are to be sent.
using PfnKv3270TranslateScreen = PfnAdapterTranslateScreen;
using PfnKv3270ConvertKeystroke = PfnAdapterConvertKeystroke;

namespace kvn::kv3270 {

int TranslateScreen(const uint8_t* buffer, int rows, int columns, uint32_t* cells, int mode,
                    int adapterType, int codePage, FILE* dump);
bool ConvertKeystroke(int hostCode, int adapterType, int codePage, int* kanaMode, int key,
                      uint8_t* out, int* outLength);

// The tables, for tests: the screen table of an adapter type and code page,
// the OIA table, the graphic set and a type's key table (null for types
// without one).
const uint8_t* ScreenTable(int adapterType, int codePage);
const uint8_t* OiaTable(int adapterType);
uint8_t GraphicChar(uint8_t code);
const uint16_t* KeyTable(int adapterType);

} // namespace kvn::kv3270
