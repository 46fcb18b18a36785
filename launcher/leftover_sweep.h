// What earlier runs left behind: the directories of runs whose launcher was killed, that a
// failure stopped, or that a process kept past the clean-up's retries, and splash feedback
// files that nobody deleted. A directory goes only when it carries a run's marker and no
// process of that run holds it (attached/run_marker.h), whatever its name says.
#pragma once

// Parent, once the child has been started, so that it costs the start nothing: sweeps on
// a thread of its own, a bounded amount per start; whatever is left goes at a later one.
void start_leftover_sweep(void);

// Parent, at the end of the run: a sweep still under way finishes, rather than stop in
// the middle of a tree (which a later start would finish).
void finish_leftover_sweep(void);
