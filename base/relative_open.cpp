#include "base/relative_open.h"
#include "base/capacities.h"
#include "base/long_path.h"

#include <winternl.h>
#include <stdint.h>
#include <stdlib.h>
#include <wchar.h>

extern "C" ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status);
extern "C" NTSTATUS NTAPI NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information,
                                               ULONG length, FILE_INFORMATION_CLASS information_class);

constexpr FILE_INFORMATION_CLASS FILE_RENAME_INFORMATION_CLASS = (FILE_INFORMATION_CLASS)10;

HANDLE open_relative(HANDLE directory, const wchar_t *name, ACCESS_MASK access, ULONG sharing, ULONG disposition,
                     ULONG options, bool inheritable)
{
    return open_relative_counted(directory, name, wcslen(name) * sizeof(wchar_t), access, sharing, disposition,
                                 options, inheritable);
}

HANDLE open_relative_counted(HANDLE directory, const wchar_t *name, size_t bytes, ACCESS_MASK access, ULONG sharing,
                             ULONG disposition, ULONG options, bool inheritable)
{
    UNICODE_STRING counted;
    counted.Buffer = (PWSTR)name;
    counted.Length = counted.MaximumLength = (USHORT)bytes;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &counted, inheritable ? OBJ_INHERIT : 0, directory, NULL);
    IO_STATUS_BLOCK io;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // FILE_SYNCHRONOUS_IO_NONALERT is accepted only together with SYNCHRONIZE access, so that
    // right is added whatever the caller asked for.
    NTSTATUS status = NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, NULL, FILE_ATTRIBUTE_NORMAL, sharing,
                                   disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                   NULL, 0);
    if (!NT_SUCCESS(status)) {
        // NtCreateFile reports through its status alone, so the last error has to be set here for
        // callers that read GetLastError.
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// The returned structure and its characters lie inside `buffer`, so the result lasts only as long
// as that memory is kept.
const UNICODE_STRING *read_handle_name(HANDLE handle, void *buffer)
{
    ULONG length = 0;
    NTSTATUS status = NtQueryObject(handle, ObjectNameInformation, buffer, REMOVAL_NAME_BYTES, &length);
    const UNICODE_STRING *name = &((const OBJECT_NAME_INFORMATION *)buffer)->Name;
    return NT_SUCCESS(status) && name->Length > 0 ? name : NULL;
}

bool is_entry_of(HANDLE entry, HANDLE directory, const wchar_t *name)
{
    // Two names of up to 32767 characters: too much for every caller's stack.
    uint8_t *buffers = (uint8_t *)malloc(2 * (size_t)REMOVAL_NAME_BYTES);
    if (buffers == NULL)
        return false;
    const UNICODE_STRING *inner = read_handle_name(entry, buffers);
    const UNICODE_STRING *outer = read_handle_name(directory, buffers + REMOVAL_NAME_BYTES);
    bool inside = false;
    if (inner != NULL && outer != NULL) {
        // Length counts bytes. `rest` is where the entry's name starts: for \Device\X\a (11 units)
        // it is 12, just past the backslash that \Device\X\a\f has at index 11.
        size_t outer_units = outer->Length / sizeof(wchar_t), inner_units = inner->Length / sizeof(wchar_t);
        // A drive's root is named with its backslash, every other directory without.
        size_t rest = outer_units > 0 && outer->Buffer[outer_units - 1] == L'\\' ? outer_units : outer_units + 1;
        // The length test comes first because it keeps the later indexes within the name. The
        // backslash test turns away a sibling such as \Device\X\ab\f, and a deeper path fails
        // because the whole remainder must equal `name`.
        inside = inner_units > rest && wmemcmp(inner->Buffer, outer->Buffer, outer_units) == 0 &&
                 inner->Buffer[rest - 1] == L'\\' &&
                 CompareStringOrdinal(inner->Buffer + rest, (int)(inner_units - rest), name, -1, TRUE) == CSTR_EQUAL;
    }
    free(buffers);
    return inside;
}

bool read_file_identity(HANDLE handle, FileIdentity *identity)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
        return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index_high = information.nFileIndexHigh;
    identity->index_low = information.nFileIndexLow;
    return true;
}

bool same_file_identity(const FileIdentity *a, const FileIdentity *b)
{
    return a->volume == b->volume && a->index_high == b->index_high && a->index_low == b->index_low;
}

bool is_plain_directory_handle(HANDLE handle)
{
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return false;
    // A junction carries the directory attribute as well, so both bits must be looked at.
    return (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

HANDLE open_plain_directory(const wchar_t *path, ACCESS_MASK access, DWORD sharing)
{
    wchar_t long_path[LONG_PATH_CAPACITY];
    if (!make_long_path(long_path, path, LONG_PATH_CAPACITY))
        return INVALID_HANDLE_VALUE;
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS, and the check below
    // needs the right to read attributes.
    HANDLE directory = CreateFileW(long_path, access | FILE_READ_ATTRIBUTES, sharing, NULL, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (directory == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    if (!is_plain_directory_handle(directory)) {
        CloseHandle(directory);
        // Set after CloseHandle, which could otherwise overwrite the code.
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    return directory;
}

bool rename_open_entry(HANDLE entry, HANDLE directory, const wchar_t *name)
{
    size_t units = wcslen(name);
    if (units >= LONG_PATH_CAPACITY)
        return false;
    alignas(8) uint8_t buffer[sizeof(FILE_RENAME_INFO) + LONG_PATH_CAPACITY * sizeof(wchar_t)];
    FILE_RENAME_INFO *rename = (FILE_RENAME_INFO *)buffer;
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = directory;
    rename->FileNameLength = (DWORD)(units * sizeof(wchar_t));
    wmemcpy(rename->FileName, name, units + 1);
    IO_STATUS_BLOCK io;
    ULONG length = (ULONG)(sizeof(FILE_RENAME_INFO) + units * sizeof(wchar_t));
    NTSTATUS status = NtSetInformationFile(entry, &io, rename, length, FILE_RENAME_INFORMATION_CLASS);
    if (!NT_SUCCESS(status))
        SetLastError(RtlNtStatusToDosError(status));
    return NT_SUCCESS(status);
}
