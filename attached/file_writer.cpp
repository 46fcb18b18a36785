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

// The extraction's side: returns once `count` chunks are written. When it has to sleep
// first, it sleeps until `batch_count` (at least `count`) are, so that one wake-up serves
// a batch of places or buffers.
static void wait_until_written(uint64_t count, uint64_t batch_count)
{
    LauncherState *s = &launcher_state;
    AcquireSRWLockExclusive(&s->ring_lock);
    if (s->chunks_written < count) {
        s->wake_extraction_at = batch_count;
        // The writer may sleep on fewer chunks than a batch: they are all it gets now.
        if (s->writer_sleeps) {
            s->writer_sleeps = false;
            WakeConditionVariable(&s->chunk_queued);
        }
        do {
            s->extraction_sleeps = true;
            SleepConditionVariableSRW(&s->chunk_written, &s->ring_lock, INFINITE, 0);
        } while (s->chunks_written < count);
        s->extraction_sleeps = false;
    }
    ReleaseSRWLockExclusive(&s->ring_lock);
}

// How many chunks must be written for `places` places of the queue to be free.
static uint64_t written_count_for_free_places(uint64_t places)
{
    uint64_t queued = launcher_state.chunks_queued;
    return queued + places > WRITE_QUEUE_LENGTH ? queued + places - WRITE_QUEUE_LENGTH : 0;
}

// How many chunks must be written for none still to be written to lie in a buffer before
// `buffer`: the number of the first queued chunk that lies wholly in it or later. Chunks
// are queued in stream order, so their oldest buffers never decrease along the queue. The
// places of the chunks not yet written hold them until they are; the extraction, which
// alone fills places, reads them without the lock.
static uint64_t written_count_for_buffer(uint64_t buffer)
{
    LauncherState *s = &launcher_state;
    AcquireSRWLockExclusive(&s->ring_lock);
    uint64_t low = s->chunks_written;
    ReleaseSRWLockExclusive(&s->ring_lock);
    uint64_t high = s->chunks_queued;
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        if (s->write_queue[middle % WRITE_QUEUE_LENGTH].oldest_buffer >= buffer)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

// Writes the next queued chunk and counts it; on the writer thread, or on the
// extraction's when there is none.
static void write_next_chunk(void)
{
    LauncherState *s = &launcher_state;
    write_chunk(&s->write_queue[s->chunks_written % WRITE_QUEUE_LENGTH]);
    AcquireSRWLockExclusive(&s->ring_lock);
    s->chunks_written++;
    bool wake = s->extraction_sleeps && s->chunks_written >= s->wake_extraction_at;
    if (wake)
        s->extraction_sleeps = false;
    ReleaseSRWLockExclusive(&s->ring_lock);
    if (wake)
        WakeConditionVariable(&s->chunk_written);
}

// The ring is guarded by a slim lock with two condition variables rather than by kernel
// semaphores: under Wine every semaphore operation is a round trip to its server, which
// cost more than the overlap gained, while these wait on the Linux kernel directly.
static DWORD WINAPI run_writer(void *)
{
    LauncherState *s = &launcher_state;
    // Below the profile folder ({HOME}) the first directory to make needs that folder,
    // whose lookup loads the shell libraries: it happens here while the first entries are
    // decoded.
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
        write_next_chunk();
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
    wait_until_written(written_count_for_free_places(1), written_count_for_free_places(1 + WRITE_BATCH_CHUNKS));
    s->chunk_in_hand = true;
    return &s->write_queue[s->chunks_queued % WRITE_QUEUE_LENGTH];
}

void submit_write_chunk(void)
{
    LauncherState *s = &launcher_state;
    s->chunk_in_hand = false;
    AcquireSRWLockExclusive(&s->ring_lock);
    s->chunks_queued++;
    bool wake = s->writer_sleeps && chunks_pending(s) >= WRITE_BATCH_CHUNKS;
    if (wake)
        s->writer_sleeps = false;
    ReleaseSRWLockExclusive(&s->ring_lock);
    if (wake)
        WakeConditionVariable(&s->chunk_queued);
    if (s->writer_thread == NULL)
        write_next_chunk();
}

void wait_for_ring_buffer(uint64_t buffer)
{
    LauncherState *s = &launcher_state;
    if (buffer < s->ring_buffer_count)
        return;
    // The place of `buffer` held the buffer a round before it.
    uint64_t freed = buffer - s->ring_buffer_count + 1;
    wait_until_written(written_count_for_buffer(freed), written_count_for_buffer(freed + WRITE_BATCH_BUFFERS));
}

void wait_for_pending_writes(void)
{
    LauncherState *s = &launcher_state;
    // A chunk in hand holds what was read before a failure: it is written too.
    if (s->chunk_in_hand)
        submit_write_chunk();
    wait_until_written(s->chunks_queued, s->chunks_queued);
}
