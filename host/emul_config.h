#pragma once
// CEmulSessionConfig: the session's own copy of what its configured host
// session says and the session reads: name, access mode, connection kind,
// protocol session type and size, host name. The host manager fills it from
// the configured host session when it creates the session.
#include "config/host_session_types.h"

#include <cstdint>
#include <string>

class CHostCfg;

// Access modes.
enum : uint32_t {
    HOST_USER_ACCESS_SHARED = 1,
    HOST_USER_ACCESS_EXCLUSIVE = 2,
};

struct CEmulSessionConfig {
    std::string m_strName;
    uint32_t m_eUserAccess = HOST_USER_ACCESS_SHARED;
    // The session class users need to see the session (empty: public).
    std::string m_strClass;
    // The connection settings' kind (HOST_COMM_TYPE); 0 without settings.
    uint32_t m_nConnectionKind = 0;
    // The protocol settings' session type (14 to 27) and size; 0 when the
    // session has no protocol settings.
    int m_nSessionType = 0;
    int m_nRows = 0;
    int m_nCols = 0;
    // The protocol settings are VT settings (a telnet VT session needs them).
    bool m_bVtProtocol = false;
    // The host a telnet or TN3270 session connects to.
    std::string m_strHostName;
    // The port a TCP server connection (the Message Collector) listens on;
    // 0 when none is configured.
    int m_nPort = 0;
    // A telnet or TN3270 session's host port (0: the telnet port); a TN3270
    // session's connection also has the LU name to ask
    // for and whether any name the server assigns is taken; its protocol:
    // the 3270 model (2 to 5) and the "-E" terminal types.
    int m_nHostPort = 0;
    std::string m_strLUName;
    bool m_bGenericLU = false;
    int m_nModel = 0;
    bool m_bExtendedDataStream = false;
    // The 3270 protocol settings' beeper switch (an MVS console's beeper).
    bool m_bBeeper = false;
};

// The session's copy of a configured host session.
CEmulSessionConfig MakeEmulSessionConfig(const CHostCfg& host);
