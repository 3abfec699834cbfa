#pragma once
// The service that answers a connection's logon before the connection has a
// handler of its own. So far only the accepted logon is declared here, as the
// handler started from a hand-over carries it to the users component; the
// service's interface joins it.

// A logon the service accepted: what the users component needs to make the
// connection's user. The handler only carries it and frees it when nobody
// took it.
class CAcceptedLogon {
public:
    virtual ~CAcceptedLogon() = default;
};
