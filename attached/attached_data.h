// The attached data: resource RCDATA 27, the header "QJV", one zstd frame whose content
// is the entry stream, and a trailer. The reader serves the entry stream strictly in order.
#pragma once

#include <stdint.h>

#define ATTACHED_DATA_HEADER "QJV"
enum { ATTACHED_DATA_HEADER_SIZE = 3 };

// Copies the next `count` bytes of the entry stream to `destination`; any failure ends
// the process with "Error, couldn't decode attached data.".
void read_attached_data(void *destination, uint64_t count);

// Decodes the rest of the frame after the end record, so that damage in its last blocks
// and a wrong content checksum are caught before the application starts.
void finish_attached_frame(void);
