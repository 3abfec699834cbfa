#pragma once
// CServerStatusRows: what the server status panel shows, without the
// widgets: eight rows (one per area of the server), each with a text and a
// state that only rises as messages arrive, and the table that maps a
// message's component to its row.
#include <array>
#include <cstdint>
#include <string>

class CServerStatusRows {
public:
    static constexpr int kRowCount = 8;
    static constexpr uint32_t kComponentCount = 23;

    enum : int32_t {
        STATUS_INITIAL = 1,
        STATUS_INFORMATION = 2,
        STATUS_WARNING = 3,
        STATUS_ERROR = 4,
    };

    CServerStatusRows();

    // The row of a message component; -1 for components beyond the table.
    static int RowOfComponent(uint32_t component);
    // The row's caption ("  Server Management", ...); empty for a bad row.
    static const char* RowText(int row);

    // Raises the row of the message's component to the message's severity
    // (20 error, 30 warning, 40 information); returns the row changed, or -1
    // when nothing changed.
    int UpdateServerStatusPanel(uint32_t messageNumber);
    // Sets a row's state; false for a bad row.
    bool Reset(int row, int32_t state);
    // The operator's Reset: a row showing warning or error goes back to
    // information (true); any other row is left alone (false).
    bool ResetToInformation(int row);
    int32_t GetState(int row) const;
    // The eight states in row order, as a status update carries them.
    const std::array<int32_t, kRowCount>& States() const { return m_states; }

    // The panel's title for a server name: "<name> Status" when the name ends
    // in " SERVER" (any case), "<name> Server Status" otherwise, "Server
    // Status" without a name.
    static std::string Title(const std::string& serverName);

private:
    std::array<int32_t, kRowCount> m_states;
};
