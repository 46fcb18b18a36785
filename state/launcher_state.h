// The launcher's one process-wide record, which every step of both roles keeps its state
// in, and the sizes of its extraction buffers. The launcher's alone: the runner and the
// packer share base/, never this.
#pragma once

#include "base/capacities.h"
#include "base/frame_table.h"
#include "base/packed_format.h"
#include "base/relative_open.h"

#include <windows.h>
#include <stdint.h>
#include <atomic>
#include <zstd.h>

constexpr size_t DECOMPRESSION_BUFFER_SIZE = 131072;
constexpr uint32_t WRITE_CHUNK_SIZE = 32768;
constexpr int32_t CREATED_DIRECTORIES_MAX = 1024;
// The parent decodes into a ring of this many buffers, and the writer thread writes the
// files straight from them: decoding runs ahead of writing by at most the whole ring
// (8 MiB), enough to carry stretches that decode faster than they write and the writer's
// slow start. The child reads one name and needs one buffer.
constexpr uint32_t RING_BUFFER_COUNT = 64;
// Chunks on their way to the writer: one a chunk of content, one an empty file. The queue
// holds the whole ring's content, or thousands of small files, whose writing decoding can
// then run ahead of.
constexpr uint64_t WRITE_QUEUE_LENGTH = 4096;
// A sleeping writer is woken once this many chunks wait for it; an extraction asleep on a
// full ring or queue, once this many buffers or places are free again: every wake-up of a
// sleeping thread costs tens of microseconds under virtualisation.
constexpr uint64_t WRITE_BATCH_CHUNKS = 16;
constexpr uint64_t WRITE_BATCH_BUFFERS = 4;
static_assert(RING_BUFFER_COUNT > 2 + WRITE_BATCH_BUFFERS,
              "an entry's name, its content and a batch must fit the ring at once");

// Bytes of the entry stream where they lie in a buffer of the ring.
struct RingSpan {
    const uint8_t *bytes;
    uint32_t length;
};

// One chunk of one file on its way to the writer thread, in stream order. Its content
// (at most WRITE_CHUNK_SIZE bytes) and the entry's name, which only the chunk that opens
// the file carries, each lie in one buffer or end one and begin the next.
struct WriteChunk {
    bool opens_file;   // make the directories and create the file named `name` first
    bool closes_file;  // close the file after the content
    RingSpan name[2];  // UTF-16 with its terminating NUL, as the stream holds it
    RingSpan content[2];
    uint64_t oldest_buffer;  // no byte of the chunk lies in a buffer before this one
};

// Attached data in several frames: the parent decodes them on threads of their own, each
// taking the next frame not yet taken and writing that frame's files itself. As many
// threads as the process may use cores, and no more than the frames, or than the decoders'
// memory budget holds: a decoder holds at most the largest frame it decoded (its window is
// no larger than its frame), so the parent's peak stays below the budget, or one window
// of 2^27 bytes where a single frame needs more, and some MiB besides.
constexpr uint32_t FRAME_THREADS_MAX = 64;
constexpr uint64_t FRAME_DECODERS_MEMORY_BUDGET = uint64_t{232} << 20;

// One thread of the frames' extraction and what it holds.
struct FrameWorker {
    HANDLE thread;
    ZSTD_DCtx *decoder;
    uint8_t *buffer;  // DECOMPRESSION_BUFFER_SIZE bytes
};

// The list of the files whose entries begin in one frame, for a reused tree's marker.
struct FrameTreeRecord {
    uint8_t *bytes;
    size_t length, capacity;
};

struct AttachedData {
    const uint8_t *bytes;
    uint64_t size;
};

struct LauncherState {
    // The target directory spec expanded: the run's own directory, or in reuse mode the
    // directory every start reuses.
    wchar_t target_directory[PATH_CAPACITY];
    // The directory that holds this run's files: the application runs from it, and the
    // clean-up removes it unless the run keeps it (keep_run_directory: a reused tree).
    // target_directory; in reuse mode the reused tree when one is found in place, else the
    // fresh directory, which becomes the reused tree once it is renamed into place and
    // stays this run's own when it cannot be (the child takes what its parent chose).
    wchar_t run_directory[PATH_CAPACITY];
    bool keep_run_directory;
    // The run's directory and its mark as this process made them (a child makes none),
    // which alone the clean-up removes: whatever else the path may name by then stays.
    bool run_directory_made;
    FileIdentity run_directory_identity;
    FileIdentity run_marker_identity;
    // The directory this run extracts to, in the \\?\ form that lifts MAX_PATH: the writer
    // joins every entry name to it (run_directory stays the path the application sees).
    wchar_t long_extraction_directory[LONG_PATH_CAPACITY];
    AttachedData attached_data;

    // The ring (RING_BUFFER_COUNT buffers in the parent, one in the child), the buffer that
    // decoding fills now, and its number counted from the first; the buffer whose number is
    // n lies at place n % ring_buffer_count.
    uint8_t *ring;
    uint32_t ring_buffer_count;
    uint64_t current_buffer;
    uint8_t *decompression_buffer;
    ZSTD_DCtx *decompression_context;
    ZSTD_inBuffer input_window;
    ZSTD_outBuffer output_window;
    // Set by the reader when the decoder reported the frame complete; lets the parent
    // finish the frame (and so verify its checksum) without reading past it.
    bool attached_frame_complete;
    // Set when the last decoder call filled the buffer: the decoder may still hold output
    // even though it has consumed all of its input.
    bool decoder_may_hold_output;

    // The frames' extraction (attached/frame_extraction.cpp), in the parent of data in
    // several frames: their table, the threads, the next frame to take.
    FrameTable frame_table;
    FrameWorker frame_workers[FRAME_THREADS_MAX];
    uint32_t frame_worker_count;
    std::atomic<uint32_t> next_frame;
    FrameTreeRecord frame_tree_records[ONEFILE_MAX_FRAMES];
    // The first thread to fail holds it for good: one message, one exit status.
    SRWLOCK frame_failure_lock;
    // Held while the threads start and while a console event waits for them to end.
    SRWLOCK frame_threads_lock;

    std::atomic<bool> extraction_started;

    wchar_t entry_name[ENTRY_NAME_CAPACITY];
    wchar_t file_path[PATH_CAPACITY];
    wchar_t main_module_path[PATH_CAPACITY];  // run_directory, a backslash, the first entry's name
    wchar_t *created_directories[CREATED_DIRECTORIES_MAX];
    int32_t created_directory_count;
    bool remembered_directories_seeded;  // with the profile folder, for a spec below it
    // The list's seeding and every directory made for a file go through this lock.
    SRWLOCK directory_lock;

    // The writer thread and its queue: the extraction fills places in turn and the writer
    // empties them in the same turn. chunks_queued and chunks_written count from the first
    // chunk, under ring_lock; each side tells with its flag that it sleeps, and a sleeping
    // extraction is woken once wake_extraction_at chunks are written. Without the thread (it
    // could not be made) the extraction writes each chunk as soon as it has queued it.
    WriteChunk write_queue[WRITE_QUEUE_LENGTH];
    uint64_t chunks_queued;
    uint64_t chunks_written;
    bool chunk_in_hand;  // the extraction holds a chunk it has not queued yet
    SRWLOCK ring_lock;
    CONDITION_VARIABLE chunk_written;
    CONDITION_VARIABLE chunk_queued;
    bool writer_sleeps;
    bool extraction_sleeps;
    uint64_t wake_extraction_at;
    HANDLE writer_thread;
    std::atomic<bool> writing_stopped;  // a console event: nothing more is written
    bool writer_has_stopped;  // under ring_lock: the writer's file is closed
    HANDLE written_file;  // the writer's open file
    wchar_t written_path[LONG_PATH_CAPACITY];  // and its path, in the \\?\ form
    uint8_t write_buffer[WRITE_CHUNK_SIZE];  // a chunk that ends one buffer and begins the next

    wchar_t own_identity_path[OWN_PATH_CAPACITY];
    wchar_t own_executable_path[OWN_PATH_CAPACITY];
    wchar_t own_directory[OWN_PATH_CAPACITY];

    // What the child is started from: this executable again, or the packed program below
    // the run's directory.
    wchar_t launch_path[PATH_CAPACITY];
    wchar_t command_line[COMMAND_LINE_CAPACITY];
    HANDLE child_process;
    // The job that the child and what it starts run in (base/program_start.h), and when a
    // packed program (--main NAME.exe), which is the child itself, started (the splash goes
    // once it is up).
    HANDLE run_job;
    ULONGLONG program_started_ms;
    // The image's subsystem is the console's: parent, child and application share a console.
    bool console_build;
    HANDLE sweep_thread;  // removes what earlier runs left, while the child runs
    std::atomic<bool> sweep_stop;  // the run ends: the sweep stops between two entries
    // The names of the directories that runs give theirs beside this run's, with the
    // places of {PID} and {TIME} (paths/run_directory_names.cpp).
    wchar_t leftover_pattern[PATH_CAPACITY];
    wchar_t other_version_pattern[PATH_CAPACITY];  // reuse mode: trees of other versions
    wchar_t other_leftover_pattern[PATH_CAPACITY];  // and their fresh directories
    CRITICAL_SECTION cleanup_lock;

    // The removal walk (under removal_lock): the names the system gives the tree being
    // removed and the entry at hand, one open directory per level, and the entry read last.
    uint64_t removal_root_name[REMOVAL_NAME_BYTES / sizeof(uint64_t)];
    uint64_t removal_entry_name[REMOVAL_NAME_BYTES / sizeof(uint64_t)];
    HANDLE removal_directories[REMOVAL_DEPTH_MAX];
    SRWLOCK removal_lock;
    uint64_t removal_entry[REMOVAL_ENTRY_BYTES / sizeof(uint64_t)];

    // Reuse mode (a target directory spec without {PID} and {TIME}): this run's own fresh
    // directory beside the reused one (where it extracts, and from which it runs when the
    // reused one cannot be replaced), an old tree moved aside.
    bool reuse_mode;
    wchar_t fresh_directory[PATH_CAPACITY];
    wchar_t aside_directory[PATH_CAPACITY];
    HANDLE run_marker;  // the mark of the run's directory, held while the run uses it
    HANDLE run_root;  // a reused tree itself, held while the run uses it (no deletion shared)
    uint8_t *tree_record;  // the marker's contents, as the extraction goes
    size_t tree_record_length, tree_record_capacity;

    // The security of the directories a run makes (run_directory/private_access.cpp), made once:
    // the current user, the two trusted groups, the list that grants them alone access.
    bool private_access_ready;
    SECURITY_ATTRIBUTES private_attributes;
    SECURITY_DESCRIPTOR private_descriptor;
    alignas(8) uint8_t private_acl[PRIVATE_ACL_BYTES];
    alignas(8) uint8_t user_token_buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(8) uint8_t system_sid[SECURITY_MAX_SID_SIZE];
    alignas(8) uint8_t administrators_sid[SECURITY_MAX_SID_SIZE];
    alignas(8) uint8_t owner_descriptor_buffer[OWNER_DESCRIPTOR_BYTES];

    HWND splash_window;
    DWORD splash_thread_id;  // the window's own thread, which answers its messages
    bool splash_active;
    wchar_t splash_feedback_path[PATH_CAPACITY];  // as the application knows it
    wchar_t splash_feedback_long_path[LONG_PATH_CAPACITY];  // as the launcher opens it
};

extern LauncherState launcher_state;

// Build-time texts: slots of the launcher image that the packer fills (base/build_text_slots.h).
extern "C" const wchar_t onefile_build_company[];
extern "C" const wchar_t onefile_build_product[];
extern "C" const wchar_t onefile_build_version[];
// The target directory spec: {TEMP}\onefile_{PID}_{TIME} unless the packer was given another.
extern "C" const wchar_t onefile_build_target_spec[];
constexpr const wchar_t *TARGET_DIRECTORY_SPEC = onefile_build_target_spec;
// Identifies the attached data (its size and a hash, from the packer), for reuse mode.
extern "C" const wchar_t onefile_build_data_id[];
// The packed program (--main NAME.exe) relative to the run's directory, which the parent
// starts as its child; empty when the main module is a DLL.
extern "C" const wchar_t onefile_build_program[];
// The program's fixed arguments (--main-args), which go before the user's, with
// ONEFILE_APP_DIR_PLACEHOLDER for the run's directory; empty when there are none.
extern "C" const wchar_t onefile_build_program_args[];

constexpr wchar_t SPLASH_FEEDBACK_SPEC[] = L"" ONEFILE_FEEDBACK_FILE_SPEC;
// Resources (type RT_RCDATA) of the attached data and the splash image.
constexpr WORD ATTACHED_DATA_RESOURCE = ONEFILE_ATTACHED_DATA_RESOURCE;
constexpr WORD SPLASH_IMAGE_RESOURCE = ONEFILE_SPLASH_IMAGE_RESOURCE;
