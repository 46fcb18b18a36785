// Who may use what a run makes below a folder that others may write to (a service's
// %TEMP% is the shared C:\Windows\Temp): only the user who runs the launcher, with
// SYSTEM and the Administrators. The same three are the only owners whose directory a
// later run may trust.
#pragma once

#include <windows.h>

// Security attributes for a directory that the run makes: full access for the current
// user, SYSTEM and the Administrators alone, not inherited from its parent, inherited by
// everything below it. NULL when the current user cannot be found out.
SECURITY_ATTRIBUTES *private_security_attributes(void);

// True when the file or directory open at `handle` (with READ_CONTROL) is owned by the
// current user, SYSTEM or the Administrators.
bool has_trusted_owner(HANDLE handle);

// Opens the file `name` of the open `directory` (base/relative_open.h), and keeps it only
// when it really is that entry and the current user, SYSTEM or the Administrators own it;
// otherwise INVALID_HANDLE_VALUE, with ERROR_ACCESS_DENIED for a file that is not to be
// trusted.
HANDLE open_trusted_file(HANDLE directory, const wchar_t *name, ACCESS_MASK access, ULONG sharing,
                         ULONG disposition, bool inheritable);
