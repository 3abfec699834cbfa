// Catalogue texts as both programs log and show them.
#include "basui/catalogue_text.h"

#include <gtest/gtest.h>

namespace {

TEST(CatalogueText, ParameterAndHeadBlanking)
{
    const struct {
        const char* text;
        const char* parameter;
        const char* expected;
    } cases[] = {
        // The server's line ends and the client's line feeds both become
        // four blanks after the head, so a log entry stays one line.
        {"KV01202\r\n\r\nServer profile read error or invalid entry: %1", "x.txt",
         "KV01202    Server profile read error or invalid entry: x.txt"},
        {"KV06217\n\nClient profile read error or invalid entry: %1", "\\kvcliprf.txt",
         "KV06217    Client profile read error or invalid entry: \\kvcliprf.txt"},
        // A head followed by blanks, or a text without head, keeps its text.
        {"KV00101  Server log recycle size exceeded.", "", "KV00101  Server log recycle size exceeded."},
        {"no head %1 and %1", "p", "no head p and p"},
        // A parameter holding "%1" is not substituted again; a lone "%" stays.
        {"KV06217\n\n%1 at 100%", "%1", "KV06217    %1 at 100%"},
        // A reason after a tab ends the text; the name before it fills %1.
        {"KV17201\n\nKORVANE Server %1 not available via TCP/IP connection", "LOCAL\trc: 10061 (Connection refused)",
         "KV17201    KORVANE Server LOCAL not available via TCP/IP connection: rc: 10061 (Connection refused)"},
        {"Server %1 down", "\t", "Server  down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatCatalogueMessage(c.text, c.parameter), c.expected);
    }
}

} // namespace
