#pragma once
// CKvnHelpFile: a program's help file, an HTML text read once and looked up
// by help id.
//
// Help ids name their topic by kind:
//   0x20000 + N            the page or section of window, dialog, page or bar
//                          template N (anchor "page-N");
//   0x30000 + N            message N (anchor "msg-N");
//   0x80000000 + T*65536 + C  control C of template T (anchor "ctl-T-C").
// An anchor "ctl-*-C" gives control C of every template one shared topic
// (the OK and Cancel buttons); any other anchor name ("contents",
// "messages") is a page or section reached by its links.
//
// Layout of the text: each <h1> starts a page that runs to the next <h1>;
// its title is the heading's text and its name the first anchor inside the
// heading. A topic starts at the line of its anchor and runs to the line of
// the next anchor or to the next heading; anchors on one line share a topic.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::help {

inline constexpr uint32_t kResourceBase = 0x20000;
inline constexpr uint32_t kMessageBase = 0x30000;
inline constexpr uint32_t kControlBase = 0x80000000u;

constexpr uint32_t ResourceHelpId(int templateId)
{
    return kResourceBase + static_cast<uint32_t>(templateId);
}
constexpr uint32_t MessageHelpId(uint32_t messageId)
{
    return kMessageBase + messageId;
}
constexpr uint32_t ControlHelpId(int templateId, int controlId)
{
    return kControlBase + static_cast<uint32_t>(templateId) * 65536u + static_cast<uint32_t>(controlId);
}

// The anchor that names a help id's topic; empty for a number of no kind.
std::string AnchorOfHelpId(uint32_t helpId);
// The help id an anchor names; none for other names (shared ones too).
std::optional<uint32_t> HelpIdOfAnchor(std::string_view anchor);
// The text of an HTML fragment: tags dropped, the usual entities decoded,
// runs of white space made one blank, no blanks at either end.
std::string PlainText(std::string_view html);

} // namespace kvn::help

class CKvnHelpFile {
public:
    struct Page {
        std::string anchor; // the name of the page
        std::string title;  // the heading's text
        size_t begin = 0;   // the page's text: [begin, end) of the file
        size_t end = 0;
    };

    // Reads and parses the file; false with a reason when it cannot be read.
    bool Load(const std::string& path, std::string* error = nullptr);
    void Parse(std::string text);
    bool IsEmpty() const { return m_pages.empty(); }

    // The document title (<title>), or empty.
    const std::string& Title() const { return m_strTitle; }
    const std::vector<Page>& Pages() const { return m_pages; }
    // The page that holds an anchor, or -1.
    int PageOfAnchor(std::string_view anchor) const;
    // A whole page as a document of its own (the file's head kept).
    std::string PageHtml(int page) const;

    bool HasAnchor(std::string_view anchor) const;
    // The topic that an anchor starts, as HTML; empty when there is none.
    std::string TopicHtml(std::string_view anchor) const;
    // The anchor of a help id's topic: its own, or for a control without
    // one the shared topic of that control; empty when there is none.
    std::string AnchorOfTopic(uint32_t helpId) const;
    // The topic of a help id (see AnchorOfTopic), as HTML.
    std::string TopicHtml(uint32_t helpId) const;
    // True when the help id's topic has text.
    bool HasTopic(uint32_t helpId) const;
    // Every anchor name in file order.
    std::vector<std::string> Anchors() const;

    // The pages in the order a list of them shows: the first page (the
    // contents), then the pages its links lead to, in the order of those
    // links; each of these followed, one level in, by the pages no link of
    // the contents leads to that come after it in the file (the pages of a
    // configuration sheet after the sheet's own).
    struct ListEntry {
        int page = 0;
        int level = 0;
    };
    std::vector<ListEntry> PageListOrder() const;

private:
    struct Anchor {
        std::string name;
        size_t pos = 0; // where its tag opens
        size_t topicBegin = 0;
        size_t topicEnd = 0;
    };
    const Anchor* FindAnchor(std::string_view name) const;

    std::string m_strText;
    std::string m_strHead;
    std::string m_strTitle;
    std::vector<Page> m_pages;
    std::vector<Anchor> m_anchors;
};
