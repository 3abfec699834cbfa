// The help file: help ids and their anchors, pages, topics and their text.
#include "basui/help_file.h"

#include "basui/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace kvn::help;

TEST(HelpIds, AnchorsNameEachKindOfId)
{
    // The second and fifth rows spell ids out as plain numbers, so the builder functions are
    // checked against the number layout too: 0x20130 is 0x20000 + 304.
    const struct {
        uint32_t id;
        const char* anchor;
    } cases[] = {
        {ControlHelpId(148, 1021), "ctl-148-1021"},
        {0x80000000u + 150 * 65536 + 1038, "ctl-150-1038"},
        {ControlHelpId(182, 1047), "ctl-182-1047"},
        {ResourceHelpId(139), "page-139"},
        {0x20130, "page-304"},
        {MessageHelpId(2700), "msg-2700"},
        {0x30000 + 6302, "msg-6302"},
    };
    // Each row is checked in both directions, so a change to only one of the two functions shows
    // up here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.anchor);
        EXPECT_EQ(AnchorOfHelpId(c.id), c.anchor);
        EXPECT_EQ(HelpIdOfAnchor(c.anchor), c.id);
    }
    // Numbers of no kind, and names that are no help id.
    EXPECT_EQ(AnchorOfHelpId(0x1234), "");
    // 0x40000 is the first number past the message range, which ends at 0x3FFFF.
    EXPECT_EQ(AnchorOfHelpId(0x40000), "");
    // Covers a missing part, a part that is no number, trailing characters, a sign, and numbers
    // over the limits: 70000 does not fit in 16 bits, and 40000 is above the highest template
    // number, 0x7FFF.
    for (const char* name : {"contents", "messages", "ctl-*-1", "ctl-150", "ctl-150-", "ctl-x-1", "page-", "page-1x",
                             "msg--1", "page-70000", "ctl-40000-1"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(HelpIdOfAnchor(name).has_value());
    }
}

TEST(HelpIds, PlainTextDropsTagsAndDecodesEntities)
{
    // The entity row mixes named, hexadecimal (&#x41; is A) and decimal (&#66; is B) forms with
    // two '&' that must stay as they are. The row with only an empty anchor gives an empty text,
    // which HasTopic depends on.
    const struct {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p><b>Group</b> Name</p>", "Group Name"},
        {"<dt>Port</dt><dd>23&nbsp;to&#32;65535</dd>", "Port 23 to 65535"},
        {"a&amp;b &lt;c&gt; &quot;d&quot; &#x41;&#66; &unknown; & e", "a&b <c> \"d\" AB &unknown; & e"},
        {"one<br>two<li>three", "one two three"},
        {"  \n <a name=\"x\"></a>\n ", ""},
        {"cut <b", "cut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(PlainText(c.html), c.text);
    }
}

// The line breaks matter here, because topics are cut at lines: putting two of these paragraphs on
// one line would merge their topics. The note in the head holds an h1 and an anchor that would add
// a page and a name if comments were not dropped first. There are three h1 headings, and the h2
// ones split the middle page into sections.
const char* const kFile = R"(<html><head><title>Test &amp; Help</title>
<!-- Each <h1> starts a page; <a name="ctl-1-1"> in a note is no anchor. -->
<style>p { margin: 0 }</style></head>
<body>
<h1><a name="contents"></a>Contents</h1>
<p><a href="#page-150">Groups</a></p>
<h1><a name="page-105"></a>Users page</h1>
<p>The users of the server.</p>
<p><a name="ctl-105-1011"></a><b>User list</b>: every user.</p>
<h2><a name="page-150"></a>User Group Properties</h2>
<p>One group.</p>
<p><a name="ctl-150-1149"></a><a name="ctl-150-1160"></a><b>Unassigned Users</b>: users in no group.
More about them.</p>
<p><a name="ctl-150-1038"></a></p>
<p><a name="ctl-150-1039"></a><b>Description</b>: up to 128 characters.</p>
<h2>Buttons</h2>
<p><a name="ctl-*-1"></a><b>OK</b>: keeps the changes.</p>
<h1><a name="messages"></a>Messages</h1>
<p><a name="msg-6302"></a>The server went away.</p>
</body></html>
)";

// The link in the contents and the section "page-150" show that an anchor need not name a page: it
// lies inside the second page, so PageOfAnchor gives 1.
TEST(HelpFile, PagesAndTheirAnchors)
{
    CKvnHelpFile file;
    file.Parse(kFile);
    EXPECT_EQ(file.Title(), "Test & Help");
    ASSERT_EQ(file.Pages().size(), 3u);
    const char* const titles[] = {"Contents", "Users page", "Messages"};
    const char* const anchors[] = {"contents", "page-105", "messages"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(file.Pages()[i].title, titles[i]);
        EXPECT_EQ(file.Pages()[i].anchor, anchors[i]);
    }
    EXPECT_EQ(file.PageOfAnchor("contents"), 0);
    EXPECT_EQ(file.PageOfAnchor("page-150"), 1);
    EXPECT_EQ(file.PageOfAnchor("ctl-*-1"), 1);
    EXPECT_EQ(file.PageOfAnchor("msg-6302"), 2);
    EXPECT_EQ(file.PageOfAnchor("nowhere"), -1);
    // This name stands only inside the comment in the head.
    EXPECT_FALSE(file.HasAnchor("ctl-1-1"));

    // A page is a document of its own: the head, its own text, no other page's.
    const std::string page = file.PageHtml(1);
    EXPECT_NE(page.find("<style>"), std::string::npos);
    EXPECT_NE(page.find("Users page"), std::string::npos);
    // The first page's heading must not leak in, which also means that the head put before each
    // page carries no body text.
    EXPECT_EQ(page.find("Contents"), std::string::npos);
    EXPECT_EQ(page.find("server went away"), std::string::npos);
    // Three pages have the numbers 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(file.PageHtml(3), "");
}

TEST(HelpFile, TopicsRunFromTheirAnchorToTheNext)
{
    CKvnHelpFile file;
    file.Parse(kFile);
    const struct {
        uint32_t id;
        const char* text; // the topic's text; empty: no topic
    } cases[] = {
        {ControlHelpId(105, 1011), "User list: every user."},
        // Two anchors on one line share the topic, which runs over lines.
        {ControlHelpId(150, 1149), "Unassigned Users: users in no group. More about them."},
        {ControlHelpId(150, 1160), "Unassigned Users: users in no group. More about them."},
        // An anchor with nothing after it has no topic.
        {ControlHelpId(150, 1038), ""},
        // A heading ends the topic before it.
        {ControlHelpId(150, 1039), "Description: up to 128 characters."},
        // A section's topic is its heading and its opening text.
        {ResourceHelpId(150), "User Group Properties One group."},
        // OK of any dialog without a topic of its own.
        {ControlHelpId(150, 1), "OK: keeps the changes."},
        {ControlHelpId(999, 1), "OK: keeps the changes."},
        {ControlHelpId(150, 2), ""},
        {MessageHelpId(6302), "The server went away."},
        {MessageHelpId(6303), ""},
        {ControlHelpId(105, 1012), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(AnchorOfHelpId(c.id));
        EXPECT_EQ(PlainText(file.TopicHtml(c.id)), c.text);
        // The expected text decides this as well, so a row with an empty text also checks that
        // HasTopic says no, whether the anchor is missing or merely has nothing after it.
        EXPECT_EQ(file.HasTopic(c.id), *c.text != '\0');
    }
    // Template 150 has no anchor for control 1, so the shared name comes back; control 1039 has
    // its own, which goes first.
    EXPECT_EQ(file.AnchorOfTopic(ControlHelpId(150, 1)), "ctl-*-1");
    EXPECT_EQ(file.AnchorOfTopic(ControlHelpId(150, 1039)), "ctl-150-1039");
}

TEST(HelpFile, LoadReportsAFileThatCannotBeRead)
{
    const std::string dir = kvn_test::MakeTempFolder();
    // Stops the test here if there is no folder, as the paths below would then point into the root
    // directory.
    ASSERT_FALSE(dir.empty());
    // One object serves all three loads, so each must replace the state left by the one before.
    CKvnHelpFile file;
    std::string error;
    EXPECT_FALSE(file.Load(dir + "/none.hlp", &error));
    EXPECT_NE(error.find("none.hlp cannot be opened"), std::string::npos);
    // The failed open must leave the object empty and usable, not just return false.
    EXPECT_TRUE(file.IsEmpty());

    // A text without a page is no help file either.
    const std::string empty = dir + "/empty.hlp";
    kvn_test::WriteFile(empty, "<html><body><p>nothing</p></body></html>");
    EXPECT_FALSE(file.Load(empty, &error));
    EXPECT_NE(error.find("holds no pages"), std::string::npos);

    const std::string good = dir + "/good.hlp";
    kvn_test::WriteFile(good, kFile);
    EXPECT_TRUE(file.Load(good, &error));
    EXPECT_EQ(file.Pages().size(), 3u);
    // The files go first, because rmdir removes only an empty directory.
    for (const std::string& path : {empty, good})
        ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

} // namespace
