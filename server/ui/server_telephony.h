#pragma once
// The telephony start-up of kvserver: the modem devices' catalogue messages
// go to the server's message functions, the first modem line started
// initialises the telephony layer (CDeviceModem::Init, once), and the
// program's end shuts it down.

// Installs the reporter: 19202 through LogServerMessageEx, the client
// messages (19602, 19603, 19604) through LogClientMessageEx. At start-up.
void InstallServerTelephony();
// CDeviceModem::Init; what the modem client lines call before opening.
bool StartServerTelephony();
// CDeviceModem::Shutdown when the telephony layer was started. At the end.
void StopServerTelephony();
