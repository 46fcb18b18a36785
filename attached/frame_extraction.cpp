#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDStreamSize_fromFrame
#include "attached/frame_extraction.h"
#include "attached/directory_cache.h"
#include "run_directory/tree_marker.h"
#include "state/launcher_state.h"
#include "base/fatal_error.h"
#include "base/little_endian.h"
#include "base/wide_text.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

constexpr char DECODE_ERROR[] = "Error, couldn't decode attached data.";
constexpr char WRITE_ERROR[] = "Error, couldn't unpack file to target path.";
constexpr char MEMORY_ERROR[] = "Error, couldn't allocate memory.";
constexpr DWORD FRAME_STOP_TIMEOUT_MS = 2000;
constexpr size_t TREE_RECORD_INITIAL_BYTES = 4096;

// Where a frame's thread is in the entry stream.
enum FramePart { IN_NAME, IN_SIZE, IN_CONTENT, AFTER_END_RECORD };

struct FrameCursor {
    uint32_t frame;
    FramePart part;
    wchar_t name[ENTRY_NAME_CAPACITY];  // the entry's name, as far as it is read
    size_t name_units;
    uint8_t pending[ONEFILE_ENTRY_SIZE_BYTES];  // a name unit's or the size's bytes so far
    size_t pending_bytes;
    uint64_t content_size, content_left;
    HANDLE file;
    bool main_module_next;  // the first frame's first entry: the main module
};

// After a console event a thread ends quietly wherever it is; otherwise the first thread to
// fail reports, and any other waits for the process to end.
static void hold_failure(FrameCursor *c)
{
    LauncherState *s = &launcher_state;
    if (s->writing_stopped.load(std::memory_order_acquire)) {
        if (c->file != INVALID_HANDLE_VALUE)
            CloseHandle(c->file);
        ExitThread(0);
    }
    AcquireSRWLockExclusive(&s->frame_failure_lock);
}

[[noreturn]] static void fail_decoding(FrameCursor *c)
{
    hold_failure(c);
    fatal_error(DECODE_ERROR);
}

// The message names the file as the application will know it, without the prefix.
[[noreturn]] static void fail_open(FrameCursor *c)
{
    hold_failure(c);
    wchar_t plain[PATH_CAPACITY];
    if (!join_path(plain, launcher_state.run_directory, c->name, PATH_CAPACITY))
        abort_process();
    fatal_open_error(plain);
}

[[noreturn]] static void fail_writing(FrameCursor *c, DWORD error)
{
    hold_failure(c);
    fatal_error_with_code(WRITE_ERROR, error);
}

// A console event: the file in hand is closed, so that the clean-up can remove it, and the
// thread writes nothing more.
static void stop_if_asked(FrameCursor *c)
{
    if (launcher_state.writing_stopped.load(std::memory_order_acquire))
        hold_failure(c);
}

static void close_entry_file(FrameCursor *c)
{
    if (c->file != INVALID_HANDLE_VALUE)
        CloseHandle(c->file);
    c->file = INVALID_HANDLE_VALUE;
}

// Opens the entry's file and moves to `offset`. Never truncated: the run's directory is
// new, and another thread may have written the file's later bytes already.
static void open_entry_file(FrameCursor *c, uint64_t offset)
{
    LauncherState *s = &launcher_state;
    wchar_t path[LONG_PATH_CAPACITY];
    if (!join_path(path, s->long_extraction_directory, c->name, LONG_PATH_CAPACITY))
        abort_process();
    stop_if_asked(c);
    create_containing_directories(path);
    // Shared for deletion: a clean-up may remove the file even while it is written.
    c->file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS, 0, NULL);
    if (c->file == INVALID_HANDLE_VALUE)
        fail_open(c);
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    if (offset != 0 && !SetFilePointerEx(c->file, at, NULL, FILE_BEGIN))
        fail_writing(c, GetLastError());
}

static void write_content(FrameCursor *c, const uint8_t *bytes, size_t count)
{
    stop_if_asked(c);
    DWORD written = 0;
    if (!WriteFile(c->file, bytes, (DWORD)count, &written, NULL))
        fail_writing(c, GetLastError());
}

// Notes the entry for a reused tree's marker, in the list of the frame its entry begins in.
static void record_frame_entry(FrameCursor *c)
{
    FrameTreeRecord *r = &launcher_state.frame_tree_records[c->frame];
    size_t need = (c->name_units + 1) * sizeof(wchar_t) + ONEFILE_ENTRY_SIZE_BYTES;
    if (r->length + need > r->capacity) {
        size_t capacity = r->capacity ? 2 * r->capacity : TREE_RECORD_INITIAL_BYTES;
        while (capacity < r->length + need)
            capacity *= 2;
        uint8_t *grown = (uint8_t *)realloc(r->bytes, capacity);
        if (grown == NULL) {
            hold_failure(c);
            fatal_error(MEMORY_ERROR);
        }
        r->bytes = grown;
        r->capacity = capacity;
    }
    memcpy(r->bytes + r->length, c->name, (c->name_units + 1) * sizeof(wchar_t));
    put_le(r->bytes + r->length + (c->name_units + 1) * sizeof(wchar_t), ONEFILE_ENTRY_SIZE_BYTES, c->content_size);
    r->length += need;
}

// The entry's name and size are read: its file is made, and its content comes next.
static void begin_entry(FrameCursor *c)
{
    LauncherState *s = &launcher_state;
    if (c->main_module_next) {
        if (!join_path(s->main_module_path, s->run_directory, c->name, PATH_CAPACITY))
            abort_process();
        c->main_module_next = false;
    }
    if (s->reuse_mode)
        record_frame_entry(c);
    open_entry_file(c, 0);
    c->content_left = c->content_size;
    c->part = IN_CONTENT;
    if (c->content_left == 0) {
        close_entry_file(c);
        c->part = IN_NAME;
        c->name_units = 0;
    }
}

static void take_name_byte(FrameCursor *c, uint8_t byte)
{
    c->pending[c->pending_bytes++] = byte;
    if (c->pending_bytes < 2)
        return;
    c->pending_bytes = 0;
    wchar_t unit = (wchar_t)get_le(c->pending, 2);
    if (c->name_units >= ENTRY_NAME_CAPACITY - 1 && unit != 0)
        abort_process();
    c->name[c->name_units] = unit;
    if (unit != 0) {
        c->name_units++;
        return;
    }
    c->part = c->name_units == 0 ? AFTER_END_RECORD : IN_SIZE;
}

static void take_size_byte(FrameCursor *c, uint8_t byte)
{
    c->pending[c->pending_bytes++] = byte;
    if (c->pending_bytes < ONEFILE_ENTRY_SIZE_BYTES)
        return;
    c->pending_bytes = 0;
    c->content_size = get_le(c->pending, ONEFILE_ENTRY_SIZE_BYTES);
    begin_entry(c);
}

// Hands the frame's next decoded bytes to the entries they belong to.
static void take_frame_bytes(FrameCursor *c, const uint8_t *bytes, size_t count)
{
    while (count > 0) {
        if (c->part == IN_CONTENT) {
            size_t n = c->content_left < count ? (size_t)c->content_left : count;
            write_content(c, bytes, n);
            bytes += n;
            count -= n;
            c->content_left -= n;
            if (c->content_left == 0) {
                close_entry_file(c);
                c->part = IN_NAME;
                c->name_units = 0;
            }
            continue;
        }
        if (c->part == AFTER_END_RECORD)
            fail_decoding(c);  // nothing may follow the end record
        if (c->part == IN_NAME)
            take_name_byte(c, *bytes);
        else
            take_size_byte(c, *bytes);
        bytes++;
        count--;
    }
}

// A frame begins between two entries, or inside a file's content where its record says.
static void begin_frame(FrameCursor *c, uint32_t frame)
{
    const FrameRecord *r = &launcher_state.frame_table.frames[frame];
    c->frame = frame;
    c->part = IN_NAME;
    c->name_units = 0;
    c->pending_bytes = 0;
    c->file = INVALID_HANDLE_VALUE;
    c->main_module_next = frame == 0;
    if (r->name_units == 0)
        return;
    for (uint32_t i = 0; i < r->name_units; i++)
        c->name[i] = (wchar_t)get_le(r->name + 2 * i, 2);
    c->name[r->name_units] = 0;
    c->name_units = r->name_units;
    c->content_size = r->continued_size;
    c->content_left = r->continued_size - r->continued_offset;
    c->part = IN_CONTENT;
    open_entry_file(c, r->continued_offset);
}

// Whether the frame ends exactly where the table says the next one begins; the last one
// with the end record.
static bool ends_where_next_begins(const FrameCursor *c)
{
    const FrameTable *t = &launcher_state.frame_table;
    if (c->frame + 1 == t->count)
        return c->part == AFTER_END_RECORD;
    const FrameRecord *next = &t->frames[c->frame + 1];
    if (next->name_units == 0)
        return c->part == IN_NAME && c->name_units == 0 && c->pending_bytes == 0;
    if (c->part != IN_CONTENT || next->name_units != c->name_units || next->continued_size != c->content_size ||
        next->continued_offset != c->content_size - c->content_left)
        return false;
    for (uint32_t i = 0; i < next->name_units; i++)
        if ((wchar_t)get_le(next->name + 2 * i, 2) != c->name[i])
            return false;
    return true;
}

// Decodes one frame from its place in the resource and writes what it holds. It must use
// exactly its bytes of the resource and give exactly its bytes of the entry stream.
static void extract_frame(FrameWorker *w, uint32_t frame)
{
    LauncherState *s = &launcher_state;
    const FrameTable *t = &s->frame_table;
    FrameCursor c;
    begin_frame(&c, frame);
    if (ZSTD_isError(ZSTD_DCtx_reset(w->decoder, ZSTD_reset_session_only)))
        fail_decoding(&c);
    uint64_t begin = t->frames[frame].resource_offset;
    ZSTD_inBuffer in = {s->attached_data.bytes + begin, (size_t)(frame_resource_end(t, frame) - begin), 0};
    uint64_t expected = frame_stream_bytes(t, frame), decoded = 0;
    for (;;) {
        ZSTD_outBuffer out = {w->buffer, DECOMPRESSION_BUFFER_SIZE, 0};
        size_t result = ZSTD_decompressStream(w->decoder, &out, &in);
        if (ZSTD_isError(result))
            fail_decoding(&c);
        decoded += out.pos;
        if (decoded > expected)
            fail_decoding(&c);
        take_frame_bytes(&c, w->buffer, out.pos);
        if (result == 0)
            break;
        // Every byte of the frame's place consumed, the output not full, and no end: the
        // frame is cut short, or goes on past where the table says the next begins.
        if (in.pos == in.size && out.pos < out.size)
            fail_decoding(&c);
    }
    if (in.pos != in.size || decoded != expected || !ends_where_next_begins(&c))
        fail_decoding(&c);
    close_entry_file(&c);
}

static DWORD WINAPI run_frame_thread(void *parameter)
{
    FrameWorker *w = (FrameWorker *)parameter;
    for (;;) {
        uint32_t frame = launcher_state.next_frame.fetch_add(1);
        if (frame >= launcher_state.frame_table.count)
            return 0;
        extract_frame(w, frame);
    }
}

// The cores of the process's own affinity; a process whose threads span groups, those of
// the current one's group, in which new threads start.
static uint32_t usable_cores(void)
{
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return (uint32_t)__builtin_popcountll((unsigned long long)process_mask);
    PROCESSOR_NUMBER processor;
    GetCurrentProcessorNumberEx(&processor);
    DWORD count = GetActiveProcessorCount(processor.Group);
    return count != 0 ? count : 1;
}

// What the decoder of frame `i` takes at most, with the thread's buffer: its window, no
// larger than its content.
static uint64_t frame_decoder_memory(uint32_t i)
{
    const LauncherState *s = &launcher_state;
    const FrameTable *t = &s->frame_table;
    uint64_t begin = t->frames[i].resource_offset;
    size_t need = ZSTD_estimateDStreamSize_fromFrame(s->attached_data.bytes + begin,
                                                     (size_t)(frame_resource_end(t, i) - begin));
    if (ZSTD_isError(need))
        fatal_error(DECODE_ERROR);
    return need + DECOMPRESSION_BUFFER_SIZE;
}

// Each thread's decoder keeps the largest window it has held, so n threads hold at most
// the n largest frames' decoders: as many threads as the budget holds those, at least one
// (which any frame's window allows, 2^27 bytes at most), one a core and one a frame.
static uint32_t frame_thread_count(void)
{
    const FrameTable *t = &launcher_state.frame_table;
    uint64_t needs[ONEFILE_MAX_FRAMES];
    for (uint32_t i = 0; i < t->count; i++) {
        uint64_t need = frame_decoder_memory(i);
        uint32_t at = i;
        for (; at > 0 && needs[at - 1] < need; at--)
            needs[at] = needs[at - 1];
        needs[at] = need;
    }
    uint32_t most = t->count;
    uint32_t cores = usable_cores();
    if (cores < most)
        most = cores;
    if (FRAME_THREADS_MAX < most)
        most = FRAME_THREADS_MAX;
    uint32_t count = 1;
    for (uint64_t held = needs[0]; count < most && held + needs[count] <= FRAME_DECODERS_MEMORY_BUDGET; count++)
        held += needs[count];
    return count;
}

bool attached_data_in_frames(void)
{
    const AttachedData *d = &launcher_state.attached_data;
    FrameTableKind kind = read_frame_table(d->bytes, d->size, d->size, &launcher_state.frame_table);
    if (kind == FRAME_TABLE_DAMAGED)
        fatal_error(DECODE_ERROR);
    return kind == FRAME_TABLE_PRESENT;
}

static void prepare_frame_workers(uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        FrameWorker *w = &launcher_state.frame_workers[i];
        w->decoder = ZSTD_createDCtx();
        w->buffer = (uint8_t *)malloc(DECOMPRESSION_BUFFER_SIZE);
        if (w->decoder == NULL || w->buffer == NULL)
            fatal_error(MEMORY_ERROR);
    }
}

static void release_frame_workers(uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        FrameWorker *w = &launcher_state.frame_workers[i];
        ZSTD_freeDCtx(w->decoder);
        free(w->buffer);
        if (w->thread != NULL)
            CloseHandle(w->thread);
        *w = FrameWorker{};
    }
}

// Starts the threads, under the lock with which a console event stops them: once it has,
// no thread starts. The number started.
static uint32_t start_frame_threads(uint32_t count)
{
    LauncherState *s = &launcher_state;
    AcquireSRWLockExclusive(&s->frame_threads_lock);
    uint32_t started = 0;
    for (; started < count && !s->writing_stopped.load(std::memory_order_acquire); started++) {
        FrameWorker *w = &s->frame_workers[started];
        w->thread = CreateThread(NULL, 0, run_frame_thread, w, 0, NULL);
        if (w->thread == NULL)
            break;
    }
    s->frame_worker_count = started;
    ReleaseSRWLockExclusive(&s->frame_threads_lock);
    return started;
}

// The files of a reused tree in stream order, frame by frame, for its marker.
static void record_tree_entries(void)
{
    LauncherState *s = &launcher_state;
    for (uint32_t i = 0; i < s->frame_table.count; i++) {
        FrameTreeRecord *r = &s->frame_tree_records[i];
        for (size_t at = 0; at < r->length;) {
            const wchar_t *name = (const wchar_t *)(r->bytes + at);
            at += (wcslen(name) + 1) * sizeof(wchar_t);
            record_tree_entry(name, get_le(r->bytes + at, ONEFILE_ENTRY_SIZE_BYTES));
            at += ONEFILE_ENTRY_SIZE_BYTES;
        }
        free(r->bytes);
        *r = FrameTreeRecord{};
    }
}

void extract_frames(void)
{
    LauncherState *s = &launcher_state;
    uint32_t count = frame_thread_count();
    prepare_frame_workers(count);
    uint32_t started = start_frame_threads(count);
    if (started == 0 && !s->writing_stopped.load(std::memory_order_acquire)) {
        // No thread could be made: this one decodes every frame.
        run_frame_thread(&s->frame_workers[0]);
    } else {
        HANDLE threads[FRAME_THREADS_MAX];
        for (uint32_t i = 0; i < started; i++)
            threads[i] = s->frame_workers[i].thread;
        WaitForMultipleObjects(started, threads, TRUE, INFINITE);
    }
    // The console handler removes the files and the process ends.
    if (s->writing_stopped.load(std::memory_order_acquire))
        Sleep(INFINITE);
    AcquireSRWLockExclusive(&s->frame_threads_lock);
    s->frame_worker_count = 0;
    ReleaseSRWLockExclusive(&s->frame_threads_lock);
    release_frame_workers(count);
    if (s->reuse_mode)
        record_tree_entries();
}

void stop_frame_threads(void)
{
    LauncherState *s = &launcher_state;
    s->writing_stopped.store(true, std::memory_order_release);
    AcquireSRWLockExclusive(&s->frame_threads_lock);
    HANDLE threads[FRAME_THREADS_MAX];
    uint32_t count = s->frame_worker_count;
    for (uint32_t i = 0; i < count; i++)
        threads[i] = s->frame_workers[i].thread;
    // Waited for under the lock, so that the handles stay open meanwhile.
    if (count != 0)
        WaitForMultipleObjects(count, threads, TRUE, FRAME_STOP_TIMEOUT_MS);
    ReleaseSRWLockExclusive(&s->frame_threads_lock);
}
