// The one process-wide record of the launcher and the sizes of its extraction buffers.
#pragma once

#include "base/capacities.h"

#include <windows.h>
#include <stdint.h>
#include <atomic>
#include <zstd.h>

enum : size_t {
    DECOMPRESSION_BUFFER_SIZE = 131072,
    WRITE_CHUNK_SIZE = 32768,
    CREATED_DIRECTORIES_MAX = 1024,
    // The extraction hands file contents to the writer thread in this many slots of this
    // size: decoding runs ahead of writing by at most the whole ring (8 MiB), enough to
    // carry stretches that decode faster than they write and the writer's slow start.
    WRITE_SLOT_COUNT = 64,
    WRITE_SLOT_SIZE = 4 * WRITE_CHUNK_SIZE,
    // Each side wakes the other only once this many slots are waiting for it: every
    // wake-up of a sleeping thread costs tens of microseconds under virtualisation.
    WRITE_SLOT_BATCH = 16,
};

// One piece of one file on its way to the writer thread, in stream order.
struct WriteSlot {
    bool opens_file;   // make the directories and create the file at `path` first
    bool closes_file;  // close the file after the data
    uint32_t length;   // bytes of data
    wchar_t path[PATH_CAPACITY];
    uint8_t data[WRITE_SLOT_SIZE];
};

struct AttachedData {
    const uint8_t *bytes;
    uint64_t size;
};

struct LauncherState {
    wchar_t target_directory[PATH_CAPACITY];
    AttachedData attached_data;

    uint8_t *decompression_buffer;
    ZSTD_DCtx *decompression_context;
    ZSTD_inBuffer input_window;
    ZSTD_outBuffer output_window;
    // Set by the reader when the decoder reported the frame complete; lets the parent
    // finish the frame (and so verify its checksum) without reading past it.
    bool attached_frame_complete;

    std::atomic<bool> extraction_started;

    wchar_t entry_name[ENTRY_NAME_CAPACITY];
    wchar_t file_path[PATH_CAPACITY];
    wchar_t main_module_path[ENTRY_NAME_CAPACITY];
    wchar_t *created_directories[CREATED_DIRECTORIES_MAX];
    int32_t created_directory_count;

    // The writer thread and its ring: the extraction fills slots in turn and the writer
    // empties them in the same turn. slots_handed_over counts the slots handed over and
    // not yet written, under ring_lock; without the thread (it could not be made) each
    // slot is written as soon as it is filled.
    WriteSlot write_slots[WRITE_SLOT_COUNT];
    uint32_t next_slot_to_fill;
    uint32_t next_slot_to_write;
    bool slot_in_hand;  // the extraction holds a slot it has not handed over yet
    SRWLOCK ring_lock;
    CONDITION_VARIABLE slot_written;
    CONDITION_VARIABLE slot_handed_over;
    uint32_t slots_handed_over;
    HANDLE writer_thread;
    HANDLE written_file;  // the writer's open file

    wchar_t own_identity_path[OWN_PATH_CAPACITY];
    wchar_t own_executable_path[OWN_PATH_CAPACITY];
    wchar_t own_directory[OWN_PATH_CAPACITY];

    wchar_t launch_path[PATH_CAPACITY];
    wchar_t command_line[COMMAND_LINE_CAPACITY];
    HANDLE child_process;
    // The image's subsystem is the console's: parent, child and application share a console.
    bool console_build;
    HANDLE sweep_thread;  // removes what earlier runs left, while the child runs
    CRITICAL_SECTION cleanup_lock;

    // The removal walk (under cleanup_lock): the full path of the tree being removed, the
    // names the system gives the tree and the entry at hand, one open directory per level,
    // and the entry read last.
    wchar_t removal_path[REMOVAL_PATH_CAPACITY];
    uint64_t removal_root_name[REMOVAL_NAME_BYTES / sizeof(uint64_t)];
    uint64_t removal_entry_name[REMOVAL_NAME_BYTES / sizeof(uint64_t)];
    HANDLE removal_directories[REMOVAL_DEPTH_MAX];
    uint64_t removal_entry[REMOVAL_ENTRY_BYTES / sizeof(uint64_t)];

    // Reuse mode (a target directory spec without {PID} and {TIME}): the directory every
    // start reuses, this run's own fresh directory beside it (where it extracts, and from
    // which it runs when the reused one cannot be replaced), an old tree moved aside.
    bool reuse_mode;
    bool keep_target_directory;  // the run uses the reused directory: never removed
    wchar_t reused_directory[PATH_CAPACITY];
    wchar_t fresh_directory[PATH_CAPACITY];
    wchar_t aside_directory[PATH_CAPACITY];
    HANDLE run_marker;  // the mark of the run's directory, held while the run uses it
    uint8_t *tree_record;  // the marker's contents, as the extraction goes
    size_t tree_record_length, tree_record_capacity;

    // The security of the directories a run makes (base/private_access.cpp), made once:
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
    wchar_t splash_feedback_path[PATH_CAPACITY];
};

extern LauncherState launcher_state;

// The two path specs of the run; the target directory's is a build-time setting
// ("{TEMP}\\onefile_{PID}_{TIME}" unless the packer was given another).
#define TARGET_DIRECTORY_SPEC onefile_build_target_spec
#define SPLASH_FEEDBACK_SPEC L"{TEMP}\\onefile_{PID}_splash_feedback.tmp"

// Resource identifiers (type RT_RCDATA) of the attached data and the splash image.
enum { ATTACHED_DATA_RESOURCE = 27, SPLASH_IMAGE_RESOURCE = 28 };

// Build-time texts: slots of the launcher image that the packer fills (base/build_text_slots.h).
extern "C" const wchar_t onefile_build_company[];
extern "C" const wchar_t onefile_build_product[];
extern "C" const wchar_t onefile_build_version[];
extern "C" const wchar_t onefile_build_target_spec[];
// Identifies the attached data (its size and a hash, from the packer), for reuse mode.
extern "C" const wchar_t onefile_build_data_id[];

