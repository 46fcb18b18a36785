// The target directory spec, a build-time setting: where the launcher extracts the
// application. With {PID} or {TIME} it names a fresh directory for every run, removed at
// the end; without both it names one directory that every start reuses.
#pragma once

#include "base/packed_format.h"
#include "packer/executable/version_block.h"

#include <string>

// The name of the file that marks a reused directory as completely extracted; the
// application may not have a file of that name at its top.
constexpr char TREE_MARKER_NAME[] = ONEFILE_TREE_MARKER_NAME;
// The name of the file that marks every directory a run makes as the launcher's own, in
// either mode: the application may not have it at its top either.
constexpr char RUN_MARKER_NAME[] = ONEFILE_RUN_MARKER_NAME;
constexpr char PENDING_MARKER_NAME[] = ONEFILE_PENDING_MARKER_NAME;

// Throws std::runtime_error with one line when the launcher could not use `spec`: a
// name that is no variable of a path spec, unbalanced braces, {PROGRAM}, {PROGRAM_BASE}
// or {PROGRAM_DIR}, a start other than {TEMP}, {HOME} or {CACHE_DIR}, nothing below it, a "." or ".."
// component (the build-time texts taken into account), a character Windows forbids in
// names, or too long for its slot.
void check_target_spec(const std::string &spec, const BuildTexts &texts);
bool target_spec_reuses(const std::string &spec);
