// Whole configuration files through the server's loader: the file is locked
// and read, unscrambled, and its root read with the real server and user
// class registries. Each input is written as a kvserver.dat and as a
// kvuser.dat, and, damaged into a valid scrambled file of each kind (16-bit
// offsets, then a cut at a 16-bit length), written again. What loads must
// store and load back.
#include "config/file_image.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "server/config_files.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Files {
    Files()
    {
        char pattern[] = "/tmp/kvncfgfuzzXXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        folder = pattern;
        static const std::string keep = folder;
        std::atexit([] { std::filesystem::remove_all(keep); });
        CSysCfg sys;
        sys.m_strServerName = "SERVER";
        server = kvn::StoreConfigImage(sys, "kvserver.dat");
        CUserCfg users;
        CUserInfo user;
        user.m_strUserId = "op";
        user.m_arrIpAddresses = {"10.0.0.1"};
        users.AddUser(user);
        CGroupInfo group;
        group.m_strName = "OPS";
        group.m_lstMembers = {"op"};
        users.AddGroup(group);
        userImage = kvn::StoreConfigImage(users, "kvuser.dat");
        // The undamaged files load.
        Write(ServerPath(), server);
        Write(UserPath(), userImage);
        if (!LoadSysConfig(ServerPath()) || !LoadUserConfig(UserPath()))
            std::abort();
    }
    std::string ServerPath() const { return folder + "/kvserver.dat"; }
    std::string UserPath() const { return folder + "/kvuser.dat"; }
    static void Write(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::string folder;
    std::vector<uint8_t> server;
    std::vector<uint8_t> userImage;
};

template <class T>
void CheckStoresAgain(const std::unique_ptr<T>& loaded, const std::string& path)
{
    if (!loaded)
        return;
    const std::vector<uint8_t> image = kvn::StoreConfigImage(*loaded);
    Files::Write(path, image);
    if (!std::is_same_v<T, CSysCfg> ? !LoadUserConfig(path) : !LoadSysConfig(path))
        std::abort();
}

void LoadBoth(const Files& files, const std::vector<uint8_t>& serverBytes, const std::vector<uint8_t>& userBytes)
{
    Files::Write(files.ServerPath(), serverBytes);
    CheckStoresAgain(LoadSysConfig(files.ServerPath()), files.ServerPath());
    Files::Write(files.UserPath(), userBytes);
    CheckStoresAgain(LoadUserConfig(files.UserPath()), files.UserPath());
}

std::vector<uint8_t> Damage(std::vector<uint8_t> image, const uint8_t* data, size_t size)
{
    for (size_t i = 1; i + 2 < size; i += 3)
        image[(data[i] | data[i + 1] << 8) % image.size()] = data[i + 2];
    if (data[0] & 1)
        image.resize((data[size - 2] | data[size - 1] << 8) % (image.size() + 1));
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Files files;
    const std::vector<uint8_t> raw(data, data + size);
    LoadBoth(files, raw, raw);
    if (size >= 4)
        LoadBoth(files, Damage(files.server, data, size), Damage(files.userImage, data, size));
    return 0;
}
