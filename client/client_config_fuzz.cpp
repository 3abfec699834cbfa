// Feeds damaged kvclient.dat images to the client configuration's reader:
// the input as an image, and a valid image of every connection kind with the
// input's bytes written over it and cut short. What loads must store and
// read back the same.
#include "client/client_config.h"
#include "config/config_fuzz_util.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

std::vector<uint8_t> ClientImage()
{
    CKvnClientConfig config;
    auto add = [&](std::unique_ptr<CServerConnection> connection, const char* name) {
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = name;
        server->SetConnection(std::move(connection));
        config.AddServer(std::move(server));
    };
    add(std::make_unique<CSvrConTcpIp>(), "TCP");
    add(std::make_unique<CSvrConSerial>(), "SERIAL");
    add(std::make_unique<CSvrConModem>(), "MODEM");
    add(std::make_unique<CSvrConIpc>(), "IPC");
    add(std::make_unique<CSvrConTcpIp>(), "TCP2");
    return kvn::fuzz::StoreImage(config);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> valid = ClientImage();
    kvn::fuzz::LoadAndCheckRoundTrip<CKvnClientConfig>(std::vector<uint8_t>(data, data + size),
                                                       kvn::ClientConfigRegistry());
    if (size >= 4) {
        std::vector<uint8_t> image = valid;
        for (size_t i = 1; i + 2 < size; i += 3)
            image[(data[i] | data[i + 1] << 8) % image.size()] = data[i + 2];
        if (data[0] & 1)
            image.resize(image.size() * data[0] / 256);
        kvn::fuzz::LoadAndCheckRoundTrip<CKvnClientConfig>(image, kvn::ClientConfigRegistry());
    }
    return 0;
}
