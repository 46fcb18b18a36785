// Writing the extracted files on a thread of their own, so that decoding the next bytes
// and writing the last ones overlap. The extraction queues the files chunk by chunk in
// stream order, each chunk pointing at its bytes in the ring; the writer makes the
// directories, creates, writes and closes the files in that same order, and ends the
// process on the first failure exactly as the extraction itself would.
#pragma once

#include "state/launcher_state.h"

// Starts the writer thread before the first entry is read. Without it (it could not be
// made) every chunk is written by the extraction itself as soon as it is queued.
void start_file_writer(void);
// The next place of the queue to fill; waits while the queue is full.
WriteChunk *claim_write_chunk(void);
// Queues the chunk from claim_write_chunk.
void submit_write_chunk(void);
// Waits until decoding may fill the buffer numbered `buffer`: no chunk still to be
// written lies in the buffer that held its place a round before.
void wait_for_ring_buffer(uint64_t buffer);
// A console event while the files are written: the writer closes the file it writes and
// writes nothing more, so that the clean-up can remove all; returns once it has (bounded).
// The extraction, which waits for the writer, then waits for good until the process ends.
void stop_file_writer(void);
// Queues a chunk still in hand as it is, and returns once everything queued is written.
// Every failure that the extraction reports goes through here first: the files and chunks
// before it land as they would have, and an earlier write's failure, not the later one,
// is what the process ends with.
void wait_for_pending_writes(void);
