#include "attached/file_writer.h"
#include "attached/directory_cache.h"
#include "base/fatal_error.h"

static const char WRITE_ERROR[] = "Error, couldn't unpack file to target path.";

static void write_slot(WriteSlot *slot)
{
    LauncherState *s = &launcher_state;
    if (slot->opens_file) {
        create_containing_directories(slot->path);
        s->written_file = CreateFileW(slot->path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
        if (s->written_file == INVALID_HANDLE_VALUE)
            fatal_open_error(slot->path);
    }
    for (uint32_t at = 0; at < slot->length; at += WRITE_CHUNK_SIZE) {
        DWORD n = slot->length - at < WRITE_CHUNK_SIZE ? slot->length - at : (DWORD)WRITE_CHUNK_SIZE;
        DWORD written = 0;
        if (!WriteFile(s->written_file, slot->data + at, n, &written, NULL))
            fatal_error_with_code(WRITE_ERROR, GetLastError());
    }
    if (slot->closes_file) {
        CloseHandle(s->written_file);
        s->written_file = INVALID_HANDLE_VALUE;
    }
}

// The ring is guarded by a slim lock with two condition variables rather than by kernel
// semaphores: under Wine every semaphore operation is a round trip to its server, which
// cost more than the overlap gained, while these wait on the Linux kernel directly. The
// writer sleeps only on an empty ring and is woken once a batch of slots is waiting; the
// extraction, on a full ring, sleeps until a batch of slots is free again.
static DWORD WINAPI run_writer(void *)
{
    LauncherState *s = &launcher_state;
    // The first directory to make needs the profile folder, whose lookup loads the shell
    // libraries: that happens here while the first entries are decoded.
    prepare_remembered_directories();
    for (;;) {
        AcquireSRWLockExclusive(&s->ring_lock);
        while (s->slots_handed_over == 0)
            SleepConditionVariableSRW(&s->slot_handed_over, &s->ring_lock, INFINITE, 0);
        ReleaseSRWLockExclusive(&s->ring_lock);

        write_slot(&s->write_slots[s->next_slot_to_write]);
        s->next_slot_to_write = (s->next_slot_to_write + 1) % WRITE_SLOT_COUNT;

        AcquireSRWLockExclusive(&s->ring_lock);
        uint32_t waiting = --s->slots_handed_over;
        ReleaseSRWLockExclusive(&s->ring_lock);
        if (waiting == WRITE_SLOT_COUNT - WRITE_SLOT_BATCH || waiting == 0)
            WakeConditionVariable(&s->slot_written);
    }
}

void start_file_writer(void)
{
    LauncherState *s = &launcher_state;
    InitializeSRWLock(&s->ring_lock);
    InitializeConditionVariable(&s->slot_written);
    InitializeConditionVariable(&s->slot_handed_over);
    s->writer_thread = CreateThread(NULL, 0, run_writer, NULL, 0, NULL);
}

WriteSlot *claim_write_slot(void)
{
    LauncherState *s = &launcher_state;
    if (s->writer_thread != NULL) {
        AcquireSRWLockExclusive(&s->ring_lock);
        if (s->slots_handed_over == WRITE_SLOT_COUNT) {
            while (s->slots_handed_over > WRITE_SLOT_COUNT - WRITE_SLOT_BATCH)
                SleepConditionVariableSRW(&s->slot_written, &s->ring_lock, INFINITE, 0);
        }
        ReleaseSRWLockExclusive(&s->ring_lock);
    }
    s->slot_in_hand = true;
    return &s->write_slots[s->next_slot_to_fill];
}

void submit_write_slot(void)
{
    LauncherState *s = &launcher_state;
    s->slot_in_hand = false;
    if (s->writer_thread == NULL) {
        write_slot(&s->write_slots[s->next_slot_to_fill]);
        return;
    }
    s->next_slot_to_fill = (s->next_slot_to_fill + 1) % WRITE_SLOT_COUNT;
    AcquireSRWLockExclusive(&s->ring_lock);
    uint32_t waiting = ++s->slots_handed_over;
    ReleaseSRWLockExclusive(&s->ring_lock);
    if (waiting == WRITE_SLOT_BATCH)
        WakeConditionVariable(&s->slot_handed_over);
}

void wait_for_pending_writes(void)
{
    LauncherState *s = &launcher_state;
    // A slot in hand holds what was read before a failure: it is written too.
    if (s->slot_in_hand)
        submit_write_slot();
    if (s->writer_thread == NULL)
        return;
    // Less than a batch may be waiting for a writer that sleeps.
    WakeConditionVariable(&s->slot_handed_over);
    AcquireSRWLockExclusive(&s->ring_lock);
    while (s->slots_handed_over != 0)
        SleepConditionVariableSRW(&s->slot_written, &s->ring_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&s->ring_lock);
}
