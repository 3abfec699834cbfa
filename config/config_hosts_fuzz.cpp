// Feeds damaged host-list and class-list images to their readers: valid
// images with the input's bytes written over them and cut short, so damage
// reaches every record. What loads must store and read back the same.
#include "config/archive.h"
#include "config/class_cfg.h"
#include "config/class_registry.h"
#include "config/config_fuzz_util.h"
#include "config/host_cfg.h"
#include "config/host_config_classes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using kvn::fuzz::StoreImage;

std::vector<uint8_t> HostsImage()
{
    CConfiguredHosts hosts;
    const uint32_t kinds[] = {HOST_COMM_SERIAL_DIRECT, HOST_COMM_TN3270, HOST_COMM_IRMA3T,
                              HOST_COMM_ATTACHMATE_PCI, HOST_COMM_TN3270, HOST_COMM_NONE};
    for (uint32_t kind : kinds) {
        CHostCfg host;
        host.m_strName = "session";
        host.m_pProtocolCfg = kind == HOST_COMM_TN3270 ? std::make_unique<CProtocolTN3270Cfg>()
                                                       : std::make_unique<CProtocolBaseCfg>();
        host.m_pProtocolCfg->SetConnectionKind(kind);
        hosts.m_arrHosts.push_back(std::move(host));
    }
    hosts.m_arrHosts.emplace_back();
    CMacroCfg set;
    set.m_strName = "SET";
    hosts.AddMacro(set);
    return StoreImage(hosts);
}

std::vector<uint8_t> ClassesImage()
{
    CConfiguredClasses classes;
    CClassCfg cls;
    cls.m_strName = "OPS";
    cls.m_lstSessions = {"a", "b"};
    classes.AddClass(cls);
    classes.AddClass(cls);
    return StoreImage(classes);
}

template <class T>
void Load(const std::vector<uint8_t>& image)
{
    kvn::fuzz::LoadAndCheckRoundTrip<T>(image, kvn::HostConfigRegistry());
}

template <class T>
void Damage(std::vector<uint8_t> image, const uint8_t* data, size_t size)
{
    // Triples of a 16-bit offset and a value, then, with bit 0 of the first
    // byte, a cut at the 16-bit length the last two bytes give: every offset
    // and length of the image can be reached.
    for (size_t i = 1; i + 2 < size; i += 3)
        image[(data[i] | data[i + 1] << 8) % image.size()] = data[i + 2];
    if (data[0] & 1)
        image.resize((data[size - 2] | data[size - 1] << 8) % (image.size() + 1));
    Load<T>(image);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> hosts = HostsImage();
    static const std::vector<uint8_t> classes = ClassesImage();
    Load<CConfiguredHosts>(std::vector<uint8_t>(data, data + size));
    if (size >= 3) {
        Damage<CConfiguredHosts>(hosts, data, size);
        Damage<CConfiguredClasses>(classes, data, size);
    }
    return 0;
}
