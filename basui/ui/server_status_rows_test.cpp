// The status panel's rows: which row a message raises, and that rows only
// rise until the operator resets them.
#include "basui/ui/server_status_rows.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerStatusRowsTest, WarningThenInformationKeepsTheWarning)
{
    CServerStatusRows rows;
    EXPECT_EQ(rows.UpdateServerStatusPanel(17300), 5); // TCP/IP warning
    EXPECT_EQ(rows.GetState(5), CServerStatusRows::STATUS_WARNING);
    EXPECT_EQ(rows.UpdateServerStatusPanel(17400), -1); // information afterwards
    EXPECT_EQ(rows.GetState(5), CServerStatusRows::STATUS_WARNING);
    EXPECT_EQ(rows.UpdateServerStatusPanel(17200), 5);   // error still rises
    EXPECT_TRUE(rows.ResetToInformation(5));
    EXPECT_EQ(rows.GetState(5), CServerStatusRows::STATUS_INFORMATION);
    EXPECT_FALSE(rows.ResetToInformation(5)); // information: nothing to reset
}

TEST(ServerStatusRowsTest, MessagesFindTheirRows)
{
    const struct {
        uint32_t number;
        int row;
        int32_t state;
    } cases[] = {
        {3200, 1, CServerStatusRows::STATUS_ERROR},        // host management error
        {3400, 1, CServerStatusRows::STATUS_INFORMATION},  // host information
        {8300, 2, CServerStatusRows::STATUS_WARNING},      // user management
        {10400, 3, CServerStatusRows::STATUS_INFORMATION}, // REXX
        {19200, 7, CServerStatusRows::STATUS_ERROR},       // modem
        {22200, 0, CServerStatusRows::STATUS_ERROR},       // last entry of the table
        {1100, -1, 0},                                     // priority: no change
        {23200, -1, 0},                                    // beyond the table
        {99200, -1, 0},
        {17700, 5, CServerStatusRows::STATUS_ERROR},       // for the users too (70 = 20)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        CServerStatusRows rows;
        EXPECT_EQ(rows.UpdateServerStatusPanel(c.number), c.row);
        if (c.row >= 0) {
            EXPECT_EQ(rows.GetState(c.row), c.state);
        }
        for (int r = 0; r < CServerStatusRows::kRowCount; ++r) {
            if (r != c.row) {
                EXPECT_EQ(rows.GetState(r), CServerStatusRows::STATUS_INITIAL);
            }
        }
    }
}

TEST(ServerStatusRowsTest, TitleFollowsTheServerName)
{
    EXPECT_EQ(CServerStatusRows::Title(""), "Server Status");
    EXPECT_EQ(CServerStatusRows::Title("Main Server"), "Main Server Status");
    EXPECT_EQ(CServerStatusRows::Title("main server"), "main server Status");
    EXPECT_EQ(CServerStatusRows::Title("PRODSERVER"), "PRODSERVER Server Status");
    EXPECT_EQ(CServerStatusRows::Title("Prod"), "Prod Server Status");
}

} // namespace
