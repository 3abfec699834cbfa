/*
 * Turns a catalogue text into one log line: it splits the parameter at the tab, fills in "%1",
 * blanks the line ends after the head and appends the reason.
 */
#include "basui/catalogue_text.h"

#include "basui/catalogue_reason.h"

namespace {

constexpr std::string_view kLineEnds = "\r\n\r\n";
constexpr std::string_view kLineFeeds = "\n\n";
constexpr size_t kHeadLength = 7; // "KV" and five digits

// The size test comes first so that both comparisons stay within the text. The five characters
// after "KV" are not checked.
bool HasHead(const std::string& text, std::string_view ends)
{
    return text.size() >= kHeadLength + ends.size() && text.compare(0, 2, "KV") == 0 &&
           text.compare(kHeadLength, ends.size(), ends) == 0;
}

} // namespace

std::string FormatCatalogueMessage(std::string_view text, std::string_view parameter)
{
    std::string_view reason;
    // Only the first tab splits; later ones stay in the reason.
    if (const size_t mark = parameter.find(kCatalogueReasonMark); mark != std::string_view::npos) {
        reason = parameter.substr(mark + 1);
        parameter = parameter.substr(0, mark);
    }
    std::string out;
    out.reserve(text.size() + parameter.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Scans the text and not the output, so a "%1" inside the parameter is not filled again.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '1') {
            out += parameter;
            ++i;
        } else {
            out += text[i];
        }
    }
    // Only a real line-end pair is blanked; a head followed by blanks keeps
    // its text whole.
    if (HasHead(out, kLineEnds))
        out.replace(kHeadLength, kLineEnds.size(), "    ");
    else if (HasHead(out, kLineFeeds))
        out.replace(kHeadLength, kLineFeeds.size(), "    ");
    if (!reason.empty()) {
        out += ": ";
        out += reason;
    }
    return out;
}
