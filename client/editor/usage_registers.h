#pragma once
// The COM-port, PCI-slot and IP-port registers of a server configuration,
// rebuilt from what holds a port or slot when the editor loads the server's
// files: a stored configuration's registers need not hold its sessions'
// ports (a starter configuration's do not).
class CSysCfg;

// Clears every "in use" mark of the three registers (a port marked "not
// available" keeps its mark) and marks, with "in use": the COM port of an
// enabled direct serial session, the listening port of an enabled Message
// Collector session and the slot of an enabled PCI adapter session; the
// client connections' TCP/IP port, the COM ports of their serial lines and
// of their modems; the scripts' COM ports.
void RebuildUsageRegisters(CSysCfg& system);
