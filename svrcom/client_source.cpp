/*
 * Works out a connection's source from the runtime type of its device, with the modem recognised
 * by its kind instead, and cuts the tag off an IP source for log lines.
 */
#include "svrcom/client_source.h"

#include "device/device.h"
#include "device/device_ipc.h"
#include "device/device_serial.h"
#include "device/device_tcpip.h"

std::string ClientSourceOf(const CDevice& device)
{
    if (const auto* tcpip = dynamic_cast<const CDeviceTcpip*>(&device)) {
        std::string address;
        // A failed lookup and an empty address both give an empty source, so a bare "ip " never
        // comes back.
        return tcpip->GetConnectedIpAddress(&address) && !address.empty() ? "ip " + address : std::string();
    }
    if (const auto* pipe = dynamic_cast<const CDeviceIpc*>(&device)) {
        const std::optional<uint32_t> uid = pipe->GetPeerUid();
        return uid ? "uid " + std::to_string(*uid) : std::string();
    }
    if (const auto* serial = dynamic_cast<const CDeviceSerial*>(&device))
        return "line COM" + std::to_string(serial->GetPort());
    if (device.m_nKind == DEVICE_KIND_MODEM)
        return "line modem";
    return {};
}

std::string SourceForLog(const std::string& source)
{
    return source.starts_with("ip ") ? source.substr(3) : source;
}
