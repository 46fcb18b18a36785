// Reuse mode: with a target directory spec that names no {PID} and no {TIME}, every start
// uses the same directory. A start whose directory holds this very attached data, complete,
// runs from it at once. Otherwise it extracts into a fresh directory of its own beside it,
// marks that complete, and only then puts it in place with one rename, moving an idle old
// tree aside first (the sweep of leftovers removes it); when the old tree is in use, or
// another start got there first, it runs from its fresh directory and removes it at the
// end, as a per-run extraction would.
#pragma once

bool target_spec_reuses(void);

// Both roles: this run's fresh directory beside the reused one (target_directory), named
// from {PID} and {TIME}, which the child inherits.
void prepare_fresh_directory(void);

// Parent: true when the reused directory can be run from as it is; it is then held and
// the run's directory. Otherwise the fresh directory is.
bool use_reused_directory(void);

// Parent, after the extraction into the fresh directory: marks it complete and puts it in
// place when it can; run_directory names where the run goes on.
void install_fresh_tree(void);

// Parent: tells the child which of the two directories it chose.
void publish_chosen_directory(void);

// Child: the directory its parent chose.
void take_parents_directory(void);
