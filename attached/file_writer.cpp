#include "attached/file_writer.h"
#include "attached/directory_cache.h"
#include "base/fatal_error.h"
#include "base/wide_text.h"

#include <string.h>

constexpr char WRITE_ERROR[] = "Error, couldn't unpack file to target path.";
constexpr DWORD WRITER_STOP_TIMEOUT_MS = 2000;

// Copies one or two spans of the ring, one after the other, to `destination`.
static uint32_t gather_spans(void *destination, const RingSpan spans[2])
{
    uint8_t *out = (uint8_t *)destination;
    memcpy(out, spans[0].bytes, spans[0].length);
    memcpy(out + spans[0].length, spans[1].bytes, spans[1].length);
    return spans[0].length + spans[1].length;
}

// written_path = the long form of the extraction directory + "\\" + the chunk's name,
// joined without asking the system: the directory's long form was made once. The
// extraction joined the same name to the plain directory before it queued the chunk, and
// the long form is at most the capacities' difference longer: it fits.
static void build_written_path(const WriteChunk *chunk, wchar_t name[ENTRY_NAME_CAPACITY])
{
    LauncherState *s = &launcher_state;
    gather_spans(name, chunk->name);
    if (!join_path(s->written_path, s->long_extraction_directory, name, LONG_PATH_CAPACITY))
        abort_process();
}

// The message names the file as the application will know it, without the prefix.
[[noreturn]] static void fatal_written_file_error(const wchar_t *name)
{
    LauncherState *s = &launcher_state;
    wchar_t plain[PATH_CAPACITY];
    if (!join_path(plain, s->run_directory, name, PATH_CAPACITY))
        abort_process();
    fatal_open_error(plain);
}

static void close_written_file(void)
{
    LauncherState *s = &launcher_state;
    if (s->written_file != NULL && s->written_file != INVALID_HANDLE_VALUE)
        CloseHandle(s->written_file);
    s->written_file = INVALID_HANDLE_VALUE;
}

static void write_chunk(const WriteChunk *chunk)
{
    LauncherState *s = &launcher_state;
    // Without a thread of its own the extraction writes; a console event stops it here.
    if (s->writing_stopped.load(std::memory_order_acquire)) {
        close_written_file();
        return;
    }
    if (chunk->opens_file) {
        wchar_t name[ENTRY_NAME_CAPACITY];
        build_written_path(chunk, name);
        create_containing_directories(s->written_path);
        // Shared for deletion: a clean-up may remove the file even while it is written.
        s->written_file = CreateFileW(s->written_path, GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                      CREATE_ALWAYS, 0, NULL);
        if (s->written_file == INVALID_HANDLE_VALUE)
            fatal_written_file_error(name);
    }
    const uint8_t *bytes = chunk->content[0].bytes;
    DWORD length = chunk->content[0].length;
    // A chunk that ends one buffer and begins the next still goes out in one write.
    if (chunk->content[1].length != 0) {
        length = gather_spans(s->write_buffer, chunk->content);
        bytes = s->write_buffer;
    }
    if (length != 0) {
        DWORD written = 0;
        if (!WriteFile(s->written_file, bytes, length, &written, NULL))
            fatal_error_with_code(WRITE_ERROR, GetLastError());
    }
    if (chunk->closes_file)
        close_written_file();
}

static uint64_t chunks_pending(const LauncherState *s)
{
    return s->chunks_queued - s->chunks_written;
}

// Under ring_lock: whether the extraction has what it waits for, wanted_free_places free
// places and no chunk to be written before wanted_oldest_buffer.
static bool extraction_may_go_on(const LauncherState *s)
{
    uint64_t pending = chunks_pending(s);
    if (pending == 0)
        return true;
    const WriteChunk *next = &s->write_queue[s->chunks_written % WRITE_QUEUE_LENGTH];
    return WRITE_QUEUE_LENGTH - pending >= s->wanted_free_places && next->oldest_buffer >= s->wanted_oldest_buffer;
}

// The extraction's side: returns once it may go on with `free_places` and `oldest_buffer`;
// when it has to sleep first, it asks for a batch more.
static void wait_for_writer(uint64_t free_places, uint64_t oldest_buffer, uint64_t batch_places,
                            uint64_t batch_buffers)
{
    LauncherState *s = &launcher_state;
    AcquireSRWLockExclusive(&s->ring_lock);
    s->wanted_free_places = free_places;
    s->wanted_oldest_buffer = oldest_buffer;
    if (!extraction_may_go_on(s)) {
        s->wanted_free_places += batch_places;
        s->wanted_oldest_buffer += batch_buffers;
        // The writer may sleep on fewer chunks than a batch: they are all it gets now.
        if (s->writer_sleeps) {
            s->writer_sleeps = false;
            WakeConditionVariable(&s->chunk_queued);
        }
        do {
            s->extraction_sleeps = true;
            SleepConditionVariableSRW(&s->chunk_written, &s->ring_lock, INFINITE, 0);
        } while (!extraction_may_go_on(s));
        s->extraction_sleeps = false;
    }
    ReleaseSRWLockExclusive(&s->ring_lock);
}

// The ring is guarded by a slim lock with two condition variables rather than by kernel
// semaphores: under Wine every semaphore operation is a round trip to its server, which
// cost more than the overlap gained, while these wait on the Linux kernel directly.
static DWORD WINAPI run_writer(void *)
{
    LauncherState *s = &launcher_state;
    // The first directory to make needs the profile folder, whose lookup loads the shell
    // libraries: that happens here while the first entries are decoded.
    prepare_remembered_directories();
    for (;;) {
        AcquireSRWLockExclusive(&s->ring_lock);
        while (chunks_pending(s) == 0 && !s->writing_stopped) {
            s->writer_sleeps = true;
            SleepConditionVariableSRW(&s->chunk_queued, &s->ring_lock, INFINITE, 0);
        }
        s->writer_sleeps = false;
        if (s->writing_stopped) {
            // The file in hand is closed, so that the clean-up can remove it, and nothing
            // more is written: the process is ending.
            close_written_file();
            s->writer_has_stopped = true;
            ReleaseSRWLockExclusive(&s->ring_lock);
            WakeAllConditionVariable(&s->chunk_written);
            return 0;
        }
        ReleaseSRWLockExclusive(&s->ring_lock);

        write_chunk(&s->write_queue[s->chunks_written % WRITE_QUEUE_LENGTH]);

        AcquireSRWLockExclusive(&s->ring_lock);
        s->chunks_written++;
        bool wake = s->extraction_sleeps && extraction_may_go_on(s);
        if (wake)
            s->extraction_sleeps = false;
        ReleaseSRWLockExclusive(&s->ring_lock);
        if (wake)
            WakeConditionVariable(&s->chunk_written);
    }
}

void stop_file_writer(void)
{
    LauncherState *s = &launcher_state;
    if (s->writer_thread == NULL) {
        s->writing_stopped.store(true, std::memory_order_release);
        return;
    }
    AcquireSRWLockExclusive(&s->ring_lock);
    s->writing_stopped.store(true, std::memory_order_release);
    WakeConditionVariable(&s->chunk_queued);
    // One chunk's write at most; bounded all the same, for a writer stuck in the system.
    ULONGLONG until = GetTickCount64() + WRITER_STOP_TIMEOUT_MS;
    while (!s->writer_has_stopped && GetTickCount64() < until)
        SleepConditionVariableSRW(&s->chunk_written, &s->ring_lock, WRITER_STOP_TIMEOUT_MS, 0);
    ReleaseSRWLockExclusive(&s->ring_lock);
}

void start_file_writer(void)
{
    LauncherState *s = &launcher_state;
    InitializeSRWLock(&s->ring_lock);
    InitializeConditionVariable(&s->chunk_written);
    InitializeConditionVariable(&s->chunk_queued);
    s->writer_thread = CreateThread(NULL, 0, run_writer, NULL, 0, NULL);
}

WriteChunk *claim_write_chunk(void)
{
    LauncherState *s = &launcher_state;
    if (s->writer_thread != NULL)
        wait_for_writer(1, 0, WRITE_BATCH_CHUNKS, 0);
    s->chunk_in_hand = true;
    return &s->write_queue[s->chunks_queued % WRITE_QUEUE_LENGTH];
}

void submit_write_chunk(void)
{
    LauncherState *s = &launcher_state;
    s->chunk_in_hand = false;
    if (s->writer_thread == NULL) {
        write_chunk(&s->write_queue[s->chunks_queued % WRITE_QUEUE_LENGTH]);
        return;
    }
    AcquireSRWLockExclusive(&s->ring_lock);
    s->chunks_queued++;
    bool wake = s->writer_sleeps && chunks_pending(s) >= WRITE_BATCH_CHUNKS;
    if (wake)
        s->writer_sleeps = false;
    ReleaseSRWLockExclusive(&s->ring_lock);
    if (wake)
        WakeConditionVariable(&s->chunk_queued);
}

void wait_for_ring_buffer(uint64_t buffer)
{
    LauncherState *s = &launcher_state;
    if (s->writer_thread == NULL || buffer < s->ring_buffer_count)
        return;
    wait_for_writer(0, buffer - s->ring_buffer_count + 1, 0, WRITE_BATCH_BUFFERS);
}

void wait_for_pending_writes(void)
{
    LauncherState *s = &launcher_state;
    // A chunk in hand holds what was read before a failure: it is written too.
    if (s->chunk_in_hand)
        submit_write_chunk();
    if (s->writer_thread == NULL)
        return;
    // Every place free: nothing left to write.
    wait_for_writer(WRITE_QUEUE_LENGTH, 0, 0, 0);
}
