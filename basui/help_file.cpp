/*
 * Turns an HTML help text into pages and topics that can be looked up by number or by name.
 * Parsing keeps one copy of the text without its comments and records offsets into it, so later
 * requests for a page or topic just cut a range out of that copy. A numeric id is first made into
 * an anchor name, then matched with a recorded anchor, whose range gives the HTML. The tag and
 * attribute scanners are plain string searches that know only the few tags the layout depends on.
 * Each parse replaces text and offsets together, since offsets from one text mean nothing in
 * another.
 */
#include "basui/help_file.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kvn::help {

namespace {

// Succeeds only when from_chars uses up the whole text, so "1x" fails although it starts with a
// digit. A sign fails too, because from_chars takes no plus and, for an unsigned type, no minus.
// On failure value may already have been changed ("1x" leaves 1 in it), so callers must look at
// the result first.
bool ParseNumber(std::string_view text, uint32_t& value)
{
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool StartsWith(std::string_view text, std::string_view head)
{
    return text.substr(0, head.size()) == head;
}

} // namespace

std::string AnchorOfHelpId(uint32_t helpId)
{
    // The top bit alone marks a control id, so it is tested before the two ranges. With the bit
    // taken off, T * 65536 + C remains, which division and remainder split again: 150 * 65536 +
    // 1038 gives "ctl-150-1038".
    if (helpId & kControlBase) {
        const uint32_t rest = helpId - kControlBase;
        return "ctl-" + std::to_string(rest / 65536) + "-" + std::to_string(rest % 65536);
    }
    // Both this range and the next are 0x10000 wide and do not overlap. 0x30000 + 6302 gives
    // "msg-6302", while 0x40000 lies past the end and falls through to the empty string.
    if (helpId >= kMessageBase && helpId < kMessageBase + 0x10000)
        return "msg-" + std::to_string(helpId - kMessageBase);
    if (helpId >= kResourceBase && helpId < kResourceBase + 0x10000)
        return "page-" + std::to_string(helpId - kResourceBase);
    return {};
}

// The inverse of AnchorOfHelpId: an id that has an anchor name comes back unchanged. Leading zeros
// are accepted, so "page-0139" and "page-139" give the same id. Once a prefix matches, a bad
// number ends the attempt, as no other prefix could fit.
std::optional<uint32_t> HelpIdOfAnchor(std::string_view anchor)
{
    uint32_t value = 0;
    if (StartsWith(anchor, "page-")) {
        // The limit keeps the id inside its own range. Without it "page-70000" would become
        // 0x20000 + 70000, which is above kMessageBase and would read as a message id.
        if (ParseNumber(anchor.substr(5), value) && value < 0x10000)
            return kResourceBase + value;
        return std::nullopt;
    }
    if (StartsWith(anchor, "msg-")) {
        if (ParseNumber(anchor.substr(4), value) && value < 0x10000)
            return kMessageBase + value;
        return std::nullopt;
    }
    if (StartsWith(anchor, "ctl-")) {
        const std::string_view rest = anchor.substr(4);
        const size_t dash = rest.find('-');
        uint32_t control = 0;
        // The template number must stay below 0x8000 so that the sum fits under the top bit:
        // 0x7FFF * 65536 + 0xFFFF is 0x7FFFFFFF, the most that can be added to kControlBase
        // without wrapping. The "*" of a shared anchor is not a number, so such names give no id.
        if (dash == std::string_view::npos || !ParseNumber(rest.substr(0, dash), value) ||
            !ParseNumber(rest.substr(dash + 1), control) || value >= 0x8000 || control >= 0x10000)
            return std::nullopt;
        return kControlBase + value * 65536u + control;
    }
    return std::nullopt;
}

namespace {

// Folds ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Where the tag "<name" or "</name" (closing) next opens at or after from,
// in any letter case; npos when it does not.
size_t FindTag(std::string_view text, std::string_view name, size_t from, bool closing = false)
{
    const size_t skip = closing ? 2 : 1;
    for (size_t pos = text.find('<', from); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
        if (closing && (pos + 1 >= text.size() || text[pos + 1] != '/'))
            continue;
        const size_t at = pos + skip;
        // One character must follow the name for the check below to read. If there is no room for
        // it here, no later '<' has room either, so the whole search ends.
        if (text.size() - at <= name.size())
            return std::string_view::npos;
        bool same = true;
        // Only the text is folded, so callers must pass the name in lower case.
        for (size_t i = 0; i < name.size() && same; ++i)
            same = Lower(text[at + i]) == name[i];
        const char after = text[at + name.size()];
        // The character after the name must end it; otherwise a search for "a" would stop at
        // "<abbr" and one for "head" at "<header".
        if (same && (after == '>' || after == '/' || IsSpace(after)))
            return pos;
    }
    return std::string_view::npos;
}

// The value of an attribute inside the tag text "<a ...>", or none.
std::optional<std::string> Attribute(std::string_view tag, std::string_view attribute)
{
    size_t pos = 0;
    // Works outward from each '=': back over blanks to the attribute's name, then forward over
    // blanks to its value. An attribute written without '=' is therefore never found by its own
    // name.
    while ((pos = tag.find('=', pos)) != std::string_view::npos) {
        size_t nameEnd = pos;
        while (nameEnd > 0 && IsSpace(tag[nameEnd - 1]))
            --nameEnd;
        size_t nameBegin = nameEnd;
        while (nameBegin > 0 && !IsSpace(tag[nameBegin - 1]) && tag[nameBegin - 1] != '<')
            --nameBegin;
        size_t value = pos + 1;
        while (value < tag.size() && IsSpace(tag[value]))
            ++value;
        size_t valueEnd = value;
        if (value < tag.size() && (tag[value] == '"' || tag[value] == '\'')) {
            const char quote = tag[value++];
            valueEnd = tag.find(quote, value);
            // A quote that is never closed leaves no way to tell where the value ends, so the rest
            // of the tag is given up.
            if (valueEnd == std::string_view::npos)
                return std::nullopt;
        } else {
            while (valueEnd < tag.size() && !IsSpace(tag[valueEnd]) && tag[valueEnd] != '>')
                ++valueEnd;
        }
        std::string name(tag.substr(nameBegin, nameEnd - nameBegin));
        std::transform(name.begin(), name.end(), name.begin(), Lower);
        if (name == attribute)
            return std::string(tag.substr(value, valueEnd - value));
        // Goes on behind the value, so that an '=' inside it is not taken for another attribute:
        // in href="x=1" the second '=' is passed over.
        pos = valueEnd;
    }
    return std::nullopt;
}

// Writes the shortest UTF-8 form: the lead byte carries the top bits and each following byte six
// more. 0xE9, for example, becomes 0xC3 0xA9. Codes from 0x110000 up lie outside Unicode and add
// nothing.
void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x110000) {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Decodes the entity that starts at text[pos] ('&'); returns the characters
// it used, 0 when it is none the help files use (the '&' then stands).
size_t DecodeEntity(std::string_view text, size_t pos, std::string& out)
{
    const size_t semicolon = text.find(';', pos);
    // Allows at most nine characters between '&' and ';'. Without the limit a lone '&' would pair
    // with a semicolon far along in the text.
    if (semicolon == std::string_view::npos || semicolon - pos > 10)
        return 0;
    const std::string_view name = text.substr(pos + 1, semicolon - pos - 1);
    static const struct {
        std::string_view name;
        const char* text;
    } kNamed[] = {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
    for (const auto& entity : kNamed) {
        if (name == entity.name) {
            out += entity.text;
            return semicolon - pos + 1;
        }
    }
    uint32_t code = 0;
    if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        // The digits must be used up completely: "#x41" is read as hexadecimal 41 and gives "A",
        // while "#12z" is refused and stays in the text as written.
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
            AppendUtf8(out, code);
            return semicolon - pos + 1;
        }
    }
    return 0;
}

// Tags that end a line of text: they part the words on either side.
bool IsBlockTag(std::string_view tag)
{
    // Skips the '<' and, in a closing tag, the '/', so "<p>" and "</p>" both count. The name also
    // ends at a '/', which lets "<br/>" match.
    size_t begin = 1;
    if (begin < tag.size() && tag[begin] == '/')
        ++begin;
    size_t end = begin;
    while (end < tag.size() && !IsSpace(tag[end]) && tag[end] != '>' && tag[end] != '/')
        ++end;
    std::string name(tag.substr(begin, end - begin));
    std::transform(name.begin(), name.end(), name.begin(), Lower);
    static const std::string_view kBlocks[] = {"p",  "br", "div", "li", "ul", "ol", "dl", "dt", "dd", "tr",
                                               "td", "th", "h1",  "h2", "h3", "h4", "table"};
    return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
}

} // namespace

std::string PlainText(std::string_view html)
{
    std::string raw;
    raw.reserve(html.size());
    for (size_t pos = 0; pos < html.size();) {
        const char c = html[pos];
        if (c == '<') {
            const size_t close = html.find('>', pos);
            // A '<' that never closes ends the text, so "cut <b" gives "cut".
            if (close == std::string_view::npos)
                break;
            // The blank keeps words apart that only a tag divided: "one<br>two" becomes "one two".
            // Other tags leave nothing behind, so "<b>G</b>roup" stays one word.
            if (IsBlockTag(html.substr(pos, close - pos + 1)))
                raw += ' ';
            pos = close + 1;
        } else if (c == '&') {
            const size_t used = DecodeEntity(html, pos, raw);
            if (used == 0)
                raw += c;
            pos += used ? used : 1;
        } else {
            raw += c;
            ++pos;
        }
    }
    std::string out;
    bool blank = false;
    // White space is squeezed in a second pass so that blanks from tags and from entities such as
    // &#32; are merged with those in the source. A blank is only noted here and written before the
    // next visible character, which is why none is left at the end; the test on out keeps one from
    // the start.
    for (const char c : raw) {
        if (IsSpace(c)) {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

} // namespace kvn::help

using kvn::help::FindTag;

bool CKvnHelpFile::Load(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error)
            *error = "The help file " + path + " cannot be opened.";
        // Parsing an empty text clears whatever an earlier Load left, so a failed open leaves no
        // old pages to be shown.
        Parse(std::string());
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    Parse(text.str());
    if (m_pages.empty()) {
        if (error)
            *error = "The help file " + path + " holds no pages.";
        return false;
    }
    return true;
}

void CKvnHelpFile::Parse(std::string text)
{
    // Comments are notes for the file's writers: dropped, so that a tag
    // inside one starts nothing.
    for (size_t open = text.find("<!--"); open != std::string::npos; open = text.find("<!--", open)) {
        // The search starts behind the four opening characters, so their dashes cannot count
        // toward the end mark. A comment left open takes the rest of the text with it. After the
        // erase the loop looks again from the same offset, where the following text now stands.
        const size_t close = text.find("-->", open + 4);
        text.erase(open, close == std::string::npos ? std::string::npos : close + 3 - open);
    }
    m_strText = std::move(text);
    m_strHead.clear();
    m_strTitle.clear();
    m_pages.clear();
    m_anchors.clear();
    // The view must be made after the move, since it points into m_strText; every offset stored
    // below counts from the start of that string.
    const std::string_view all = m_strText;
    constexpr size_t npos = std::string_view::npos;

    if (const size_t head = FindTag(all, "head", 0); head != npos) {
        if (const size_t headEnd = FindTag(all, "head", head, true); headEnd != npos) {
            const size_t close = all.find('>', headEnd);
            m_strHead = std::string(all.substr(head, (close == npos ? all.size() : close + 1) - head));
        }
    }
    if (const size_t title = FindTag(all, "title", 0); title != npos) {
        const size_t open = all.find('>', title);
        const size_t close = FindTag(all, "title", title, true);
        if (open != npos && close != npos && open < close)
            m_strTitle = kvn::help::PlainText(all.substr(open + 1, close - open - 1));
    }
    // Pages and anchors are sought only before this point, which keeps the closing tags of the
    // file out of the last page. As it is at most all.size(), the test pos < bodyEnd also stops
    // the loops when FindTag returns npos.
    size_t bodyEnd = FindTag(all, "body", 0, true);
    if (bodyEnd == npos)
        bodyEnd = all.size();

    // Headings end topics; first-level ones start pages.
    std::vector<size_t> headings;
    for (const char* level : {"h1", "h2", "h3"}) {
        for (size_t pos = FindTag(all, level, 0); pos < bodyEnd; pos = FindTag(all, level, pos + 1)) {
            headings.push_back(pos);
            if (level[1] == '1')
                m_pages.push_back(Page{{}, {}, pos, bodyEnd});
        }
    }
    // The headings were gathered level by level, and the binary search further down needs them in
    // file order. m_pages needs no sorting, because its entries all come from the single h1 pass.
    std::sort(headings.begin(), headings.end());
    for (size_t i = 0; i < m_pages.size(); ++i) {
        Page& page = m_pages[i];
        if (i + 1 < m_pages.size())
            page.end = m_pages[i + 1].begin;
        const size_t close = FindTag(all, "h1", page.begin, true);
        const size_t open = all.find('>', page.begin);
        // The closing tag must lie before the next page; otherwise a heading left open would take
        // its title from a later one. Such a page keeps an empty title and anchor.
        if (close != npos && open != npos && open < close && close < page.end) {
            page.title = kvn::help::PlainText(all.substr(open + 1, close - open - 1));
            if (const size_t a = FindTag(all, "a", open); a < close) {
                const size_t tagEnd = all.find('>', a);
                if (auto name = kvn::help::Attribute(all.substr(a, tagEnd - a + 1), "name"))
                    page.anchor = *name;
            }
        }
    }

    struct Found {
        std::string name;
        size_t pos;
        size_t lineBegin;
    };
    std::vector<Found> found;
    for (size_t pos = FindTag(all, "a", 0); pos < bodyEnd; pos = FindTag(all, "a", pos + 1)) {
        const size_t tagEnd = all.find('>', pos);
        if (tagEnd == npos)
            break;
        if (auto name = kvn::help::Attribute(all.substr(pos, tagEnd - pos + 1), "name"); name && !name->empty()) {
            // Topics are cut at whole lines, so the markup before the anchor on its line, such as
            // the opening <p>, belongs to its own topic and not to the one before.
            const size_t newline = all.rfind('\n', pos);
            found.push_back(Found{std::move(*name), pos, newline == npos ? 0 : newline + 1});
        }
    }
    for (size_t i = 0; i < found.size(); ++i) {
        const Found& f = found[i];
        size_t begin = f.lineBegin;
        size_t end = bodyEnd;
        for (const Page& page : m_pages) {
            if (f.pos >= page.begin && f.pos < page.end) {
                // When a page's heading starts in the middle of a line, the topic must not reach
                // back into the page before it.
                begin = std::max(begin, page.begin);
                end = page.end;
            }
        }
        for (size_t j = i + 1; j < found.size(); ++j) {
            // Anchors on the same line are passed over, so they all get the same end. The list is
            // in file order, so the first one on a later line is the nearest.
            if (found[j].lineBegin > f.lineBegin) {
                end = std::min(end, found[j].lineBegin);
                break;
            }
        }
        size_t lineEnd = all.find('\n', f.pos);
        if (lineEnd == npos)
            lineEnd = all.size();
        // Searching from the end of the anchor's line passes over a heading that holds the anchor
        // itself. A section's topic thus contains its own heading and stops at the next.
        const auto heading = std::lower_bound(headings.begin(), headings.end(), lineEnd);
        if (heading != headings.end())
            end = std::min(end, *heading);
        // The end is never put before the beginning, because TopicHtml subtracts the two without a
        // sign.
        m_anchors.push_back(Anchor{f.name, f.pos, begin, std::max(end, begin)});
    }
}

const CKvnHelpFile::Anchor* CKvnHelpFile::FindAnchor(std::string_view name) const
{
    // With a name used twice the first in the file wins, here and in every lookup that goes
    // through this method.
    for (const Anchor& anchor : m_anchors) {
        if (anchor.name == name)
            return &anchor;
    }
    return nullptr;
}

std::vector<CKvnHelpFile::ListEntry> CKvnHelpFile::PageListOrder() const
{
    std::vector<ListEntry> order;
    if (m_pages.empty())
        return order;
    // The pages the contents links to, in the order of its links.
    std::vector<int> topLevel{0};
    const Page& contents = m_pages.front();
    const std::string_view text = std::string_view(m_strText).substr(contents.begin, contents.end - contents.begin);
    for (size_t at = text.find("href=\"#"); at != std::string_view::npos; at = text.find("href=\"#", at + 1)) {
        const size_t begin = at + 7;
        const size_t end = text.find('"', begin);
        if (end == std::string_view::npos)
            break;
        const int page = PageOfAnchor(text.substr(begin, end - begin));
        // Leaves out unknown anchors (-1), links back to the contents (0) and second links to the
        // same page. A link to a section counts for the page that holds it: "#page-150" inside the
        // page "page-105" lists that whole page.
        if (page > 0 && std::find(topLevel.begin(), topLevel.end(), page) == topLevel.end())
            topLevel.push_back(page);
    }
    // Every other page goes under the top-level page before it in the file.
    std::vector<int> parent(m_pages.size(), 0);
    int last = 0;
    for (int page = 0; page < static_cast<int>(m_pages.size()); ++page) {
        if (std::find(topLevel.begin(), topLevel.end(), page) != topLevel.end())
            last = page;
        else
            parent[static_cast<size_t>(page)] = last;
    }
    // With three pages and a contents that links only to page 1, topLevel is {0, 1} and page 2 has
    // parent 1, so the order is 0, 1, and then 2 one level in. Each page comes out exactly once,
    // either as a top-level page or under its one parent.
    for (int top : topLevel) {
        order.push_back({top, 0});
        for (int page = 1; page < static_cast<int>(m_pages.size()); ++page) {
            if (std::find(topLevel.begin(), topLevel.end(), page) == topLevel.end() &&
                parent[static_cast<size_t>(page)] == top)
                order.push_back({page, 1});
        }
    }
    return order;
}

int CKvnHelpFile::PageOfAnchor(std::string_view name) const
{
    const Anchor* anchor = FindAnchor(name);
    if (!anchor)
        return -1;
    // The page ranges do not overlap, so the first hit is the only one. An anchor before the first
    // h1 lies in no page and gives -1 although it is known.
    for (size_t i = 0; i < m_pages.size(); ++i) {
        if (anchor->pos >= m_pages[i].begin && anchor->pos < m_pages[i].end)
            return static_cast<int>(i);
    }
    return -1;
}

std::string CKvnHelpFile::PageHtml(int page) const
{
    if (page < 0 || static_cast<size_t>(page) >= m_pages.size())
        return {};
    const Page& p = m_pages[static_cast<size_t>(page)];
    return "<html>" + m_strHead + "<body>" + m_strText.substr(p.begin, p.end - p.begin) + "</body></html>";
}

bool CKvnHelpFile::HasAnchor(std::string_view anchor) const
{
    return FindAnchor(anchor) != nullptr;
}

std::string CKvnHelpFile::TopicHtml(std::string_view name) const
{
    const Anchor* anchor = FindAnchor(name);
    if (!anchor)
        return {};
    return m_strText.substr(anchor->topicBegin, anchor->topicEnd - anchor->topicBegin);
}

std::string CKvnHelpFile::AnchorOfTopic(uint32_t helpId) const
{
    std::string anchor = kvn::help::AnchorOfHelpId(helpId);
    if (anchor.empty())
        return {};
    if (FindAnchor(anchor))
        return anchor;
    if (helpId & kvn::help::kControlBase) {
        // 65536 divides the control base evenly, so the remainder drops both the top bit and the
        // template. For control 1 of template 999 the name tried is "ctl-*-1".
        std::string shared = "ctl-*-" + std::to_string(helpId % 65536);
        if (FindAnchor(shared))
            return shared;
    }
    return {};
}

std::string CKvnHelpFile::TopicHtml(uint32_t helpId) const
{
    const std::string anchor = AnchorOfTopic(helpId);
    return anchor.empty() ? std::string() : TopicHtml(std::string_view(anchor));
}

bool CKvnHelpFile::HasTopic(uint32_t helpId) const
{
    // Tests the text and not the anchor: an anchor on a line with only empty tags exists but has
    // nothing to show.
    return !kvn::help::PlainText(TopicHtml(helpId)).empty();
}

std::vector<std::string> CKvnHelpFile::Anchors() const
{
    std::vector<std::string> names;
    names.reserve(m_anchors.size());
    for (const Anchor& anchor : m_anchors)
        names.push_back(anchor.name);
    return names;
}
