// A small Windows program over the launcher's path code, run as a real process by the
// tests, so that the role test sees real process identifiers, real executable paths and
// the argument vector and environment the runtime gives a started program.
//   paths_helper role              print "ROLE child" or "ROLE parent"
//   paths_helper wait              stay alive until ended by the test
//   paths_helper expand SPEC...    expand each SPEC into a 4096-character buffer and
//                                  print "EXPANDED 1 text" (or 0), then "START value"
#include "base/environment.h"
#include "paths/expand_spec.h"
#include "paths/role_detection.h"
#include "state/launcher_state.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// UTF-8 on standard output, so that the tests compare exact text.
static void print_line(const char *label, const wchar_t *text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char *bytes = (char *)malloc(n > 0 ? n : 1);
    bytes[0] = 0;
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, n, NULL, NULL);
    printf("%s%s\n", label, bytes);
    free(bytes);
    fflush(stdout);
}

static int expand_all(int count, wchar_t **specs)
{
    for (int i = 0; i < count; i++) {
        wchar_t path[PATH_CAPACITY];
        bool expanded = expand_spec(path, specs[i], PATH_CAPACITY);
        print_line(expanded ? "EXPANDED 1 " : "EXPANDED 0 ", path);
    }
    wchar_t *start = get_env_var(START_VARIABLE);
    print_line("START ", start != NULL ? start : L"(unset)");
    free(start);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc >= 2 && wcscmp(argv[1], L"role") == 0) {
        printf("ROLE %s\n", detect_child_role() ? "child" : "parent");
        return 0;
    }
    if (argc >= 2 && wcscmp(argv[1], L"wait") == 0) {
        printf("WAITING\n");
        fflush(stdout);
        Sleep(INFINITE);
    }
    if (argc >= 2 && wcscmp(argv[1], L"expand") == 0)
        return expand_all(argc - 2, argv + 2);
    fprintf(stderr, "usage: paths_helper role | wait | expand SPEC...\n");
    return 64;
}
