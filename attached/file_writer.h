// Writing the extracted files on a thread of their own, so that decoding the next bytes
// and writing the last ones overlap. The extraction hands over pieces of files in stream
// order through a ring of fixed slots; the writer makes the directories, creates,
// writes and closes the files in that same order, and ends the process on the first
// failure exactly as the extraction itself would.
#pragma once

#include "base/launcher_state.h"

// Starts the writer thread before the first entry is read. Without it (it could not be
// made) every slot is written by the extraction itself as soon as it is handed over.
void start_file_writer(void);
// The next slot to fill; waits while the ring is full.
WriteSlot *claim_write_slot(void);
// Hands the slot from claim_write_slot to the writer.
void submit_write_slot(void);
// Hands over a slot still in hand as it is, and returns once everything handed over is
// written. Every failure that the extraction reports goes through here first: the files
// and chunks before it land as they would have, and an earlier write's failure, not the
// later one, is what the process ends with.
void wait_for_pending_writes(void);
