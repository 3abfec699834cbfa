#pragma once
// The source of a client connection: where its tries come from, as the
// pre-logon gate, the logon delay and the lines about strangers count them.
// "ip 10.1.2.3" for TCP/IP and telnet connections (the client address),
// "uid 1000" for the local pipe (the connecting account), "line COM3" for a
// serial line, "line modem" for a modem; empty when the device cannot tell.
#include <string>

class CDevice;

std::string ClientSourceOf(const CDevice& device);
// The text a log line names a source by: the address alone for TCP/IP
// ("10.1.2.3"), else the source itself.
std::string SourceForLog(const std::string& source);
