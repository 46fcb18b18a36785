// What both hosts share of the host layer.
#include "packer/host/host_system.h"
#include "packer/failure.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

std::string read_whole_file(const fs::path &path, const std::string &what)
{
    std::error_code ec;
    std::ifstream in(system_path(path), std::ios::binary);
    // Opening a directory as a stream can succeed on Linux, so directories are refused separately.
    if (!in || fs::is_directory(system_path(path), ec))
        fail("cannot read " + what + " " + utf8_of(path));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

const char INVALID_NAME_TEXT[] = "name is not valid Unicode text (or holds U+FFFD, which stands for such a name)";

void remove_on_interrupt(const fs::path &file)
{
    // Starts behind the partial output's slot 0. Slots are never given back, so with 5 of them
    // four calls succeed and the fifth throws.
    static int next_slot = 1;
    if (next_slot == INTERRUPT_SLOTS)
        throw std::logic_error("more work files than INTERRUPT_SLOTS");
    remove_in_slot_on_interrupt(next_slot++, file);
}
