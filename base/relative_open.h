// Files opened relative to an open directory, so that what was decided on the directory's
// handle holds for what is found in it: a rename of a folder above cannot redirect it.
#pragma once

#include <windows.h>

// Opens `name` (one entry, no backslash) in `directory` as itself: a link in its place is
// not followed where the system can help it. `disposition` and `options` are
// NtCreateFile's (FILE_OPEN, FILE_CREATE; FILE_NON_DIRECTORY_FILE, ...). The handle, or
// INVALID_HANDLE_VALUE with the system's error code set.
HANDLE open_relative(HANDLE directory, const wchar_t *name, ACCESS_MASK access, ULONG sharing, ULONG disposition,
                     ULONG options, bool inheritable);
// The same for a name of `bytes` bytes without a terminating NUL, as a listing gives it.
HANDLE open_relative_counted(HANDLE directory, const wchar_t *name, size_t bytes, ACCESS_MASK access, ULONG sharing,
                             ULONG disposition, ULONG options, bool inheritable);

// Renames the open `entry` to `name`, one entry of the open `directory`, or with
// `directory` NULL to the system's full name `name` (\??\C:\...); never over another.
// False with the system's error code set.
bool rename_open_entry(HANDLE entry, HANDLE directory, const wchar_t *name);

// The name the system gives the open file or directory (an NT path, at any length), read
// into `buffer` of REMOVAL_NAME_BYTES bytes; NULL when it is unknown.
const struct _UNICODE_STRING *read_handle_name(HANDLE handle, void *buffer);

// True when the open `entry` is really the entry `name` of the open `directory`. Systems
// that follow links whatever the flags say (Wine) hand out the link's target on an open;
// the name the system gives the handle tells where it really is.
bool is_entry_of(HANDLE entry, HANDLE directory, const wchar_t *name);

// The file identity of the open file or directory (volume and index), for telling later
// that a handle opened again names the same one.
struct FileIdentity {
    DWORD volume;
    DWORD index_high, index_low;
};
bool read_file_identity(HANDLE handle, FileIdentity *identity);
bool same_file_identity(const FileIdentity *a, const FileIdentity *b);

// Opens the directory at `path` (plain or long, see base/long_path.h) as itself:
// INVALID_HANDLE_VALUE when it is missing or no plain directory (a link or a mount point
// in its place, say), with the system's error code set (ERROR_DIRECTORY for one that is
// no plain directory).
HANDLE open_plain_directory(const wchar_t *path, ACCESS_MASK access, DWORD sharing);
// True when the open file or directory is a plain one: no link, no mount point.
bool is_plain_directory_handle(HANDLE handle);
