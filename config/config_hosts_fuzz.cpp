// Feeds damaged host-list and class-list images to their readers: valid
// images with the input's bytes written over them and cut short, so damage
// reaches every record. What loads must store and read back the same.
#include "config/archive.h"
#include "config/class_cfg.h"
#include "config/class_registry.h"
#include "config/host_cfg.h"
#include "config/host_config_classes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

std::vector<uint8_t> Store(const CObject& object)
{
    CArchive ar;
    ar.WriteObject(&object);
    return ar.TakeImage();
}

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
    return Store(hosts);
}

std::vector<uint8_t> ClassesImage()
{
    CConfiguredClasses classes;
    CClassCfg cls;
    cls.m_strName = "OPS";
    cls.m_lstSessions = {"a", "b"};
    classes.AddClass(cls);
    classes.AddClass(cls);
    return Store(classes);
}

template <class T>
void Load(const std::vector<uint8_t>& image)
{
    std::unique_ptr<T> object;
    try {
        CArchive ar(image, kvn::HostConfigRegistry());
        object = ar.ReadObject<T>();
    } catch (const CArchiveException&) {
        return;
    }
    if (!object)
        return;
    // Whatever loaded stores, and reads back to the same image.
    const std::vector<uint8_t> again = Store(*object);
    CArchive reread(again, kvn::HostConfigRegistry());
    std::unique_ptr<T> copy = reread.ReadObject<T>();
    if (!copy || Store(*copy) != again)
        __builtin_trap();
}

template <class T>
void Damage(std::vector<uint8_t> image, const uint8_t* data, size_t size)
{
    for (size_t i = 1; i + 1 < size; i += 2)
        image[data[i] * 13 % image.size()] = data[i + 1];
    if (data[0] & 1)
        image.resize(image.size() * data[0] / 256);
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
