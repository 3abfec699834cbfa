// Stand-alone driver for fuzz targets when libFuzzer is not linked: feeds the
// target every file named on the command line (a folder: each file in it), then seeded random inputs and
// mutations of those files, so CTest exercises the target under the
// sanitizers of the build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    long runs = 20000;
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0) {
            runs = std::strtol(argv[i] + 7, nullptr, 10);
            continue;
        }
        // A folder stands for its files, in name order.
        std::vector<std::filesystem::path> files;
        std::error_code error;
        if (std::filesystem::is_directory(argv[i], error)) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i], error))
                if (entry.is_regular_file(error))
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(seeds.back().data(), seeds.back().size());
        }
    }
    std::mt19937 rng(12345);
    std::vector<uint8_t> buf;
    for (long r = 0; r < runs; ++r) {
        if (!seeds.empty() && (r & 1)) {
            buf = seeds[rng() % seeds.size()];
            const size_t flips = 1 + rng() % 8;
            for (size_t f = 0; f < flips && !buf.empty(); ++f)
                buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
            if (rng() % 4 == 0)
                buf.resize(rng() % (buf.size() + 1));
        } else {
            // Mostly small inputs, now and then a large one.
            const size_t len = (rng() % 16 == 0) ? rng() % 65536 : rng() % 512;
            buf.resize(len);
            for (auto& b : buf)
                b = static_cast<uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::printf("fuzz: %ld runs done\n", runs);
    return 0;
}
