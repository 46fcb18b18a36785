// The ready runner's build-time texts: empty slots, filled in by the packer with the
// program's name and its fixed arguments.
#include "base/build_text_slots.h"

extern "C" const wchar_t onefile_runner_program[ONEFILE_PROGRAM_SLOT_UNITS] = L"" ONEFILE_PROGRAM_SLOT_MARKER;
extern "C" const wchar_t onefile_runner_program_args[ONEFILE_PROGRAM_ARGS_SLOT_UNITS] =
    L"" ONEFILE_PROGRAM_ARGS_SLOT_MARKER;
