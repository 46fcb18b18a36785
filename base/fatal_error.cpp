#include "base/fatal_error.h"
#include "base/capacities.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

constexpr DWORD ENGLISH_UNITED_STATES = 1033;

void print_error_with_code(const char *message, DWORD error_code)
{
    char *description = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, error_code, ENGLISH_UNITED_STATES, (char *)&description, 0, NULL);
    // Without an English description the message and the code still tell what failed.
    if (length == 0 || description == NULL) {
        description = (char *)"no description available";
        length = (DWORD)strlen(description);
    }
    // The system's text ends in a line end of its own; the message is one line.
    while (length > 0 && (description[length - 1] == '\r' || description[length - 1] == '\n'))
        length--;
    fprintf(stderr, "%s ([Error %ld] %.*s)\n", message, (long)error_code, (int)length, description);
    fflush(stderr);
    // The description is not released: the process ends right afterwards.
}

void fatal_error_with_code(const char *message, DWORD error_code)
{
    print_error_with_code(message, error_code);
    exit(FAILURE_EXIT_STATUS);
}

// A process is started with one command line of at most 32767 characters; the system's
// text for the code ("File name is too long") would point at the wrong thing.
void fatal_launch_error(const char *message, DWORD error_code)
{
    if (error_code != ERROR_FILENAME_EXCED_RANGE)
        fatal_error_with_code(message, error_code);
    fprintf(stderr, "%s ([Error %ld] the command line is too long: Windows takes at most %d characters)\n", message,
            (long)error_code, (int)COMMAND_LINE_CAPACITY - 1);
    fflush(stderr);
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

void fatal_unmarked_folder(const wchar_t *path)
{
    fprintf(stderr, "Error, folder '%ls' is not this application's.\n", path);
    fflush(stderr);
    exit(FAILURE_EXIT_STATUS);
}
