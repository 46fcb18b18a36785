#include "base/fatal_error.h"

#include <stdio.h>
#include <stdlib.h>

// The runtime's abnormal end. msvcrt's abort() would end with status 3 after raising
// SIGABRT; the fast-fail request ends the process at once with STATUS_STACK_BUFFER_OVERRUN
// (0xC0000409), with no handlers, no flushing and no clean-up.
void abort_process(void)
{
    __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
    __builtin_unreachable();
}

// exit() flushes the standard streams, so the message is not lost when they are files.
void fatal_error(const char *message)
{
    puts(message);
    exit(FAILURE_EXIT_STATUS);
}

enum { ENGLISH_UNITED_STATES = 1033 };

void print_error_with_code(const char *message, DWORD error_code)
{
    char *description = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, error_code, ENGLISH_UNITED_STATES, (char *)&description, 0, NULL);
    // Without an English description the message and the code still tell what failed.
    if (length == 0 || description == NULL)
        description = (char *)"no description available\r\n";
    fprintf(stderr, "%s ([Error %ld] %s)\n", message, (long)error_code, description);
    fflush(stderr);
    // The description is not released: the process ends right afterwards.
}

void fatal_error_with_code(const char *message, DWORD error_code)
{
    print_error_with_code(message, error_code);
    exit(FAILURE_EXIT_STATUS);
}

void fatal_open_error(const wchar_t *path)
{
    fprintf(stderr, "Error, failed to open '%ls' for writing.\n", path);
    fflush(stderr);
    exit(FAILURE_EXIT_STATUS);
}

// A folder that the run relies on belongs to someone who could swap what it holds.
void fatal_foreign_folder(const wchar_t *path)
{
    fprintf(stderr, "Error, folder '%ls' belongs to another user.\n", path);
    fflush(stderr);
    exit(FAILURE_EXIT_STATUS);
}

void fatal_spec_error(const wchar_t *spec)
{
    fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", spec);
    fflush(stderr);
    abort_process();
}
