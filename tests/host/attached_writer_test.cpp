// The attached data writer's refusals, which the packer as a whole cannot be made to hit
// quickly: attached data that outgrows what an executable can hold (4 GiB in the
// packer, a few bytes here), and a file that grows while it is packed.
#include "packer/attached_writer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

int failures = 0;

void expect_refusal(const char *label, const std::vector<AppFile> &files, CompressionOptions options,
                    const std::string &message, std::uint64_t *written)
{
    *written = 0;
    try {
        write_attached_data(files, [&](const char *, std::size_t n) { *written += n; }, options);
        std::printf("FAIL %s: packed without complaint\n", label);
        failures++;
    } catch (const std::runtime_error &e) {
        bool ok = std::string(e.what()).find(message) != std::string::npos;
        std::printf("%s %s: %s\n", ok ? "ok" : "FAIL", label, e.what());
        failures += !ok;
    }
}

fs::path write_noise(const fs::path &path, std::size_t size)
{
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace

int main()
{
    fs::path dir = fs::temp_directory_path() / ("attached-writer-test." + std::to_string(::getpid()));
    fs::create_directories(dir);
    constexpr std::size_t NOISE_BYTES = 4 << 20;
    fs::path noise = write_noise(dir / "noise.bin", NOISE_BYTES);

    CompressionOptions options;
    options.level = 1;
    options.jobs = 2;
    std::uint64_t written;

    // Noise does not compress: a limit of 1 MiB is passed early, and the writer stops there
    // instead of compressing on.
    options.max_bytes = 1 << 20;
    expect_refusal("beyond the size limit", {{noise, u"noise.bin", NOISE_BYTES}}, options,
                   "the most a Windows executable can hold", &written);
    if (written > options.max_bytes) {
        std::printf("FAIL beyond the size limit: %llu bytes handed on\n", static_cast<unsigned long long>(written));
        failures++;
    }

    // The listing saw fewer bytes than the file now holds.
    options.max_bytes = UINT64_MAX;
    expect_refusal("file grew", {{noise, u"noise.bin", NOISE_BYTES - 1}}, options, "file changed while packing",
                   &written);
    expect_refusal("file shrank", {{noise, u"noise.bin", NOISE_BYTES + 1}}, options, "file changed while packing",
                   &written);

    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
