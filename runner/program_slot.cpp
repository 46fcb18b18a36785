// The ready runner's build-time text: an empty slot, filled in by the packer with the
// program's name.
#include "base/build_text_slots.h"

extern "C" const wchar_t onefile_runner_program[ONEFILE_PROGRAM_SLOT_UNITS] = L"" ONEFILE_PROGRAM_SLOT_MARKER;
