// What earlier runs left behind: the directories of runs whose launcher was killed, that a
// failure stopped, or that a process kept past the clean-up's retries, and splash feedback
// files that nobody deleted. A directory goes only when it carries a run's marker and no
// process of that run holds it (run_directory/run_marker.h), and only when its name is one
// that runs of this build give and its mark says it is a run's own directory or an old
// tree moved aside.
#pragma once

// Parent, once the child has been started, so that it costs the start nothing: sweeps on
// a thread of its own, a bounded amount per start; whatever is left goes at a later one.
void start_leftover_sweep(void);

// At the end of the run, and on a console event: a sweep still under way stops between two
// entries (a tree keeps its mark until it is gone, so a later start finishes it), and the
// call returns once it has.
void stop_leftover_sweep(void);
