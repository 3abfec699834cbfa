#pragma once
// The checks a TN3270 session makes on a host record before it answers a
// request for a response (Write Structured Field records and 3270 write and
// read commands with their orders), and the query reply it builds for a Read
// Partition Query or Query List. Bytes in, a verdict or reply bytes out: no
// session, socket or thread inside.
#include <cstdint>

// What the checks need of the session and the server profile.
struct CTn3270CheckOptions {
    int nCells = 2000;          // the session's cell count: buffer addresses must be below it
    int nAltRows = 24;          // the model's screen, for the query replies
    int nAltCols = 80;
    bool bAcceptReadPartitionFE = false;   // ACCEPT_READPARTITION_FE
    bool bAcceptSetBufferAddress10 = false; // ACCEPT_SETBUFFERADDRESS_10
};

// False (with one error line) when a field attribute byte has the reserved
// bit 0x02 set.
bool Validate3270AttributeByte(uint8_t attribute);

// A 3270 command with its write control character and orders (up to IAC EOR
// or the end); true when it passes.
bool Validate3270DataStream(const uint8_t* data, int length, const CTn3270CheckOptions& options);

// A Write Structured Field record from its command byte (up to IAC EOR or
// the end, doubled 0xFF already collapsed); true when it passes.
bool ValidateWsf(const uint8_t* record, int length, const CTn3270CheckOptions& options);

// Writes the query replies a Read Partition structured field (field bytes,
// fieldLength of them) asks for into out (space bytes offered); returns the
// bytes written plus one, or -1 when the request is not served or a reply
// does not fit.
int FormQueryReply(const uint8_t* field, int fieldLength, uint8_t* out, int space,
                   const CTn3270CheckOptions& options);
