// The attached data: resource RCDATA 27, the header "QJV", one zstd frame whose content
// is the entry stream, and a trailer. The reader serves the entry stream strictly in order,
// decoding it buffer by buffer into the ring; each buffer is filled before the next.
#pragma once

#include "state/launcher_state.h"

#include <stdint.h>

constexpr char ATTACHED_DATA_HEADER[] = ONEFILE_ATTACHED_DATA_HEADER;
constexpr size_t ATTACHED_DATA_HEADER_SIZE = ONEFILE_ATTACHED_DATA_HEADER_SIZE;

// The next bytes of the entry stream where they lie in the ring: at least one and at most
// `count` (not 0), all from one buffer. They stay there until the ring comes round to
// their buffer again; the extraction hands them to the writer without copying them. Any
// failure ends the process with "Error, couldn't decode attached data.", once the files
// handed to the writer before it are written: one of those that fails ends the process
// with its own message instead, and this one is never printed.
RingSpan take_attached_data(uint64_t count);

// Copies the next `count` bytes of the entry stream to `destination`; failures as above.
void read_attached_data(void *destination, uint64_t count);

// Decodes the rest of the frame after the end record, so that damage in its last blocks
// and a wrong content checksum are caught before the application starts.
void finish_attached_frame(void);
