#pragma once
// How the modem device's catalogue messages reach the client's operator.
// The device library raises them through the reporter the program installs
// (CDeviceModem::SetMessageReporter): kvclient's client manager installs this
// one when it starts, before the first modem connect can start the telephony
// layer.
#include "device/device_modem.h"

// The client's reporter: a message meant for a server's operator (a line
// closed under an answering modem, 19202) is only traced, since this is no
// server; the client messages (19602, 19603, 19604) go through the client's
// own message handling as messages of no session, which shows the operator
// what is meant for the client and drops what is meant for a server's users.
ModemMessageReporter ClientModemMessageReporter();

// Installs ClientModemMessageReporter for the process's modem devices.
void InstallClientTelephony();
