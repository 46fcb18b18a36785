// The capacities of the fixed buffers of the launcher and of the program runner.
#pragma once

#include "base/packed_format.h"

#include <stddef.h>

// Capacities count wide characters including the terminating NUL.
// target_directory, run_directory, file_path, main_module_path, launch_path, splash_feedback_path
constexpr size_t PATH_CAPACITY = 4096;
// A path of PATH_CAPACITY in the form the system takes at any length (\\?\UNC\ in
// place of \\): long_extraction_directory, written_path, splash_feedback_long_path.
constexpr size_t LONG_PATH_CAPACITY = PATH_CAPACITY + 8;
constexpr size_t OWN_PATH_CAPACITY = 4097;  // own_identity_path, own_executable_path, own_directory
constexpr size_t ENTRY_NAME_CAPACITY = ONEFILE_MAX_NAME_UNITS + 1;  // entry_name
constexpr size_t COMMAND_LINE_CAPACITY = 32768;
// The longest path the system can name, with the \\?\ prefix that lifts MAX_PATH.
constexpr size_t REMOVAL_PATH_CAPACITY = 32768;
// Every level of a path takes at least two characters ("\a").
constexpr size_t REMOVAL_DEPTH_MAX = REMOVAL_PATH_CAPACITY / 2;
// One directory entry as the system lists it: a fixed part and a name of up to the
// longest a counted string can hold.
constexpr size_t REMOVAL_ENTRY_BYTES = 128 + 65536;
// The name of an open file as the system gives it: a counted string and its text.
constexpr size_t REMOVAL_NAME_BYTES = 16 + 65536;
// An access list of three entries, each a header, a mask and a SID of at most 68
// bytes; a descriptor that holds only an owner SID.
constexpr size_t PRIVATE_ACL_BYTES = 512;
constexpr size_t OWNER_DESCRIPTOR_BYTES = 256;
