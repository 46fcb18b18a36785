// The packed executable's format and the names that the packer and the launcher both use:
// what one side writes the other reads, so each constant lives here once. docs/format.md
// describes the format for people who write tools around the executables. Shared by the
// images and the packer, so no Windows types; names are narrow texts, which a wide one
// takes by concatenation (L"" ONEFILE_RUN_MARKER_NAME).
#pragma once

// Resources of the launcher image, both of type RCDATA.
#define ONEFILE_ATTACHED_DATA_RESOURCE 27
#define ONEFILE_SPLASH_IMAGE_RESOURCE 28
// Where the text slots lie in the file: for each of company, product, version, target
// directory spec, attached data identity and program, in this order, its file offset and
// its capacity in UTF-16 units (4 bytes each). Written by the packer for tools; the
// launcher reads its slots as variables of its own.
#define ONEFILE_TEXT_SLOTS_RESOURCE 29

// The attached data: the header, the zstd frames whose contents in turn are the entry
// stream, and the trailer: the number of frames as a 2-byte little-endian number (0 for
// one frame), then the resource's size less 8 as an 8-byte one. Several frames are followed
// by the frame table, a skippable zstd frame, which a front-to-back decoder passes over.
#define ONEFILE_ATTACHED_DATA_HEADER "QJV"
#define ONEFILE_ATTACHED_DATA_HEADER_SIZE 3
#define ONEFILE_ATTACHED_DATA_TRAILER_SIZE 10
#define ONEFILE_TRAILER_FRAME_COUNT_BYTES 2
#define ONEFILE_TRAILER_SIZE_OFFSET 2
#define ONEFILE_TRAILER_SIZE_BASE 8

// The frame table: a skippable frame (magic, then its content's length, 4 bytes each) whose
// content is one record per frame, then the entry stream's size (8 bytes), the content's
// length again (4 bytes, so that a reader finds the table from the trailer) and a 4-byte
// hash of every frame's content checksum, the last bytes before the trailer. A record: the
// frame's offset in the resource and in the entry stream, then, for a frame that begins
// inside a file's content, how many of its bytes earlier frames hold, the file's size and
// its name's length in units and the name (UTF-16, no 0 unit); 0, 0, 0 and no name for a
// frame that begins with an entry.
#define ONEFILE_FRAME_TABLE_MAGIC 0x184D2A5Eu
#define ONEFILE_FRAME_TABLE_HEAD_BYTES 8
#define ONEFILE_FRAME_RECORD_FIXED_BYTES 34
#define ONEFILE_FRAME_TABLE_END_BYTES 16
#define ONEFILE_MAX_FRAMES 256

// An entry of the stream: its name in UTF-16 little-endian units ending in a 0 unit, the
// content's size as an 8-byte little-endian number, the content. An empty name (a lone
// 0 unit) is the end record.
#define ONEFILE_ENTRY_SIZE_BYTES 8
// The longest entry name in UTF-16 units, the terminating 0 not counted.
#define ONEFILE_MAX_NAME_UNITS 1023

// The mark of every directory a run makes, and its texts: the kind of directory.
#define ONEFILE_RUN_MARKER_NAME ".onefile-run"
// The name a mark is written under before it is renamed into place with its kind.
#define ONEFILE_PENDING_MARKER_NAME ".onefile-run-new"
#define ONEFILE_MARK_TEXT_RUN "run"      // a run's own directory
#define ONEFILE_MARK_TEXT_TREE "tree"    // a reused tree in its place
#define ONEFILE_MARK_TEXT_ASIDE "aside"  // a reused tree moved aside to be removed
// The list of a reused tree's files with their sizes and the attached data's identity.
#define ONEFILE_TREE_MARKER_NAME ".onefile-tree"

// The file whose removal by the application dismisses the splash screen, in %TEMP%.
#define ONEFILE_FEEDBACK_FILE_PREFIX "onefile_"
#define ONEFILE_FEEDBACK_FILE_SUFFIX "_splash_feedback.tmp"
#define ONEFILE_FEEDBACK_FILE_SPEC "{TEMP}\\" ONEFILE_FEEDBACK_FILE_PREFIX "{PID}" ONEFILE_FEEDBACK_FILE_SUFFIX
