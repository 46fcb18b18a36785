// How the packer fails: with one line that says what is wrong and with what, thrown as
// std::runtime_error; main prints it as "onefile-pack: LINE" and ends with status 1.
// Every failure goes through fail(), or through a fail_* helper of a file that adds the
// same context to each of its lines.
#pragma once

#include <stdexcept>
#include <string>

[[noreturn]] inline void fail(const std::string &line)
{
    throw std::runtime_error(line);
}
