// The parent's extraction of attached data in several frames (base/packed_format.h): the
// frames are independent, so threads decode them at once, each taking the next frame not
// yet taken and writing the files of that frame itself, a file that spans frames in the
// pieces each frame holds, at their offsets. The frame table says where each frame begins
// in the resource and in the entry stream, and inside which file; every frame is checked
// to decode to exactly what the table says, and a table that lies ends the process with
// "Error, couldn't decode attached data." like any other damage.
#pragma once

// True when the attached data holds several frames: their table is then read and checked
// into launcher_state.frame_table. Damage there ends the process.
bool attached_data_in_frames(void);

// Writes every file of the frames below the run's directory, with main_module_path set to
// the first; returns once all are written. A console event meanwhile stops every thread
// (stop_frame_threads) and this never returns.
void extract_frames(void);

// A console event: every frame thread closes its file and writes nothing more; returns
// once they have ended (bounded).
void stop_frame_threads(void);
