// The stamp a build system packs again by: one line for every file below the inputs it
// is given, with its size, last-write and change times and a hash of its content,
// rewritten only when a line changed.
#pragma once

#include <filesystem>
#include <vector>

// Writes the listing of `inputs` (files, and directories walked through) to `stamp`
// unless the file holds it already; throws std::runtime_error with a one-line message
// when an input cannot be read.
void update_input_stamp(const std::filesystem::path &stamp, const std::vector<std::filesystem::path> &inputs);
