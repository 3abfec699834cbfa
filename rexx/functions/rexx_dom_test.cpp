// The reply reader: receipts, reports and the replies it refuses.
#include "rexx/functions/rexx_dom.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds a report whose records are complete, so that the number of records alone decides the
// outcome.
std::string Report(int records)
{
    std::string text = "<transmission><ListenerMessage Status=\"OK\">";
    for (int i = 0; i < records; ++i)
        text += "<ListenerMessage Status=\"OK\" Assigned=\"true\" Username=\"u" + std::to_string(i) +
                "\" Policy=\"P\" NotificationTime=\"1765776000000\"/>";
    return text + "</ListenerMessage></transmission>";
}

TEST(RexxDom, ParseIdReadsAReceiptAndRefusesEveryOtherShape)
{
    struct Case {
        const char* name;
        std::string reply;
        int rc;
        std::string id;
    };
    // The code is that of the first step to fail, so 1 covers both a missing status and a missing
    // id. XML forbids a reference to an external entity in an attribute value, which makes that
    // reply a parse error (3). The internal entity does parse, but its document type stands ahead
    // of the root and gives 6.
    const Case cases[] = {
        {"receipt", R"(<transmission><ListenerMessage Status="OK" ServerEventId="1234"/></transmission>)", 0,
         "\"1234\""},
        {"declaration, blanks, status in any case",
         "<?xml version=\"1.0\"?>\n<transmission>\n  <ListenerMessage Status=\"success\" ServerEventId=\"9\"/>\n"
         "</transmission>\n",
         0, "\"9\""},
        {"escaped id", R"(<transmission><ListenerMessage Status="OK" ServerEventId="a&quot;&lt;b"/></transmission>)",
         0, "\"a\"<b\""},
        {"not XML", "-14 rc from listener", 3, ""},
        {"truncated", R"(<transmission><ListenerMessage Status="OK")", 3, ""},
        {"first node not transmission", R"(<answer><ListenerMessage Status="OK" ServerEventId="1"/></answer>)", 6, ""},
        {"comment before the root", R"(<!-- x --><transmission><ListenerMessage Status="OK" ServerEventId="1"/></transmission>)",
         6, ""},
        {"empty transmission", "<transmission/>", 7, ""},
        {"text before the message", R"(<transmission>hi<ListenerMessage Status="OK"/></transmission>)", 8, ""},
        {"other first child", R"(<transmission><Message Status="OK"/></transmission>)", 8, ""},
        {"no status", R"(<transmission><ListenerMessage ServerEventId="1"/></transmission>)", 1, ""},
        {"failed status", R"(<transmission><ListenerMessage Status="Failed" Details="bad" ServerEventId="1"/></transmission>)",
         2, ""},
        {"no id", R"(<transmission><ListenerMessage Status="OK"/></transmission>)", 1, ""},
        {"external entity (never read)",
         R"(<!DOCTYPE transmission [<!ENTITY x SYSTEM "file:///etc/hostname">]><transmission><ListenerMessage Status="OK" ServerEventId="&x;"/></transmission>)",
         3, ""},
        {"document type before the root",
         R"(<!DOCTYPE transmission [<!ENTITY x "y">]><transmission><ListenerMessage Status="OK" ServerEventId="&x;"/></transmission>)",
         6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRexxDom dom;
        // Starting from a leftover text shows that a failing ParseId empties the id and does not
        // merely leave it alone.
        std::string id = "stale";
        EXPECT_EQ(dom.ParseId(c.reply, id), c.rc);
        EXPECT_EQ(id, c.id);
    }
}

TEST(RexxDom, ParseQueryReadsUpTo49RecordsAndRefusesTheFiftieth)
{
    struct Case {
        int records;
        int rc;
        int counted;
    };
    // The pairs 49 and 50 sit on either side of the limit. A report of 120 records also counts 50,
    // because reading stops at the fiftieth.
    for (const Case& c : {Case{0, 0, 0}, Case{2, 0, 2}, Case{49, 0, 49}, Case{50, 7, 50}, Case{120, 7, 50}}) {
        SCOPED_TRACE(c.records);
        CRexxDom dom;
        EXPECT_EQ(dom.ParseQuery(Report(c.records)), c.rc);
        EXPECT_EQ(dom.RecordCount(), c.counted);
    }
}

TEST(RexxDom, ARecordsOwnFaultsDoNotFailTheReport)
{
    const std::string reply = R"(<transmission><ListenerMessage Status="OK">)"
                              R"(<ListenerMessage Status="Failed" Details="x"/><Other/>)"
                              R"(<ListenerMessage Status="OK" Assigned="false"/></ListenerMessage></transmission>)";
    // The outer message has three children: a failed record, an unrelated element and an
    // incomplete record. The element "Other" is passed over, so two records are counted.
    CRexxDom dom;
    EXPECT_EQ(dom.ParseQuery(reply), 0);
    EXPECT_EQ(dom.RecordCount(), 2);
    // ParseQuery leaves the last record current, so this call reads it again. Its status is OK and
    // it has "Assigned", so the 1 comes from the missing fields; the number passed is used just
    // for the log.
    EXPECT_EQ(dom.ProcessListernerMsg(2), 1) << "Username, Policy and NotificationTime are missing";
    // The outer message's status does count, unlike a record's: "Denied" ends the query with 2
    // before any record is looked at.
    CRexxDom failed;
    EXPECT_EQ(failed.ParseQuery(R"(<transmission><ListenerMessage Status="Denied"/></transmission>)"), 2);
}

} // namespace
