#include "run_directory/private_access.h"
#include "state/launcher_state.h"
#include "base/relative_open.h"
#include "base/long_path.h"

#include <winternl.h>

// The system's own security routines, from ntdll, which every process has loaded already:
// advapi32's wrappers of them cost a library load (advapi32, sechost and the C runtime
// they need; several milliseconds of every start under Wine).
extern "C" {
NTSTATUS NTAPI NtOpenProcessToken(HANDLE process, ACCESS_MASK access, HANDLE *token);
NTSTATUS NTAPI NtQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS kind, void *buffer, ULONG length,
                                       ULONG *returned);
NTSTATUS NTAPI RtlInitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, UCHAR sub_authority_count);
ULONG *NTAPI RtlSubAuthoritySid(PSID sid, ULONG index);
NTSTATUS NTAPI RtlCreateAcl(PACL acl, ULONG length, ULONG revision);
NTSTATUS NTAPI RtlAddAccessAllowedAceEx(PACL acl, ULONG revision, ULONG flags, ACCESS_MASK mask, PSID sid);
NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG revision);
NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present, PACL dacl,
                                            BOOLEAN defaulted);
NTSTATUS NTAPI NtQuerySecurityObject(HANDLE handle, SECURITY_INFORMATION wanted, PSECURITY_DESCRIPTOR descriptor,
                                     ULONG length, ULONG *needed);
NTSTATUS NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID *owner, BOOLEAN *defaulted);
BOOLEAN NTAPI RtlEqualSid(PSID a, PSID b);
}

static bool read_current_user(void)
{
    LauncherState *s = &launcher_state;
    HANDLE token = NULL;
    if (!NT_SUCCESS(NtOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)))
        return false;
    ULONG length = 0;
    NTSTATUS status =
        NtQueryInformationToken(token, TokenUser, s->user_token_buffer, sizeof s->user_token_buffer, &length);
    CloseHandle(token);
    return NT_SUCCESS(status);
}

static PSID current_user_sid(void)
{
    return ((TOKEN_USER *)launcher_state.user_token_buffer)->User.Sid;
}

// S-1-5-<sub_authorities...>: SYSTEM is S-1-5-18, the Administrators S-1-5-32-544.
static bool make_nt_authority_sid(uint8_t *sid, const ULONG *sub_authorities, UCHAR count)
{
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    if (!NT_SUCCESS(RtlInitializeSid(sid, &nt_authority, count)))
        return false;
    for (UCHAR i = 0; i < count; i++)
        *RtlSubAuthoritySid(sid, i) = sub_authorities[i];
    return true;
}

static bool allow_full_access(PACL acl, PSID sid)
{
    return NT_SUCCESS(
        RtlAddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid));
}

static bool build_private_descriptor(void)
{
    static constexpr ULONG SYSTEM_RID[] = {SECURITY_LOCAL_SYSTEM_RID};
    static constexpr ULONG ADMINISTRATORS_RIDS[] = {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS};
    LauncherState *s = &launcher_state;
    PACL acl = (PACL)s->private_acl;
    SECURITY_DESCRIPTOR *descriptor = &s->private_descriptor;
    if (!read_current_user() || !make_nt_authority_sid(s->system_sid, SYSTEM_RID, 1) ||
        !make_nt_authority_sid(s->administrators_sid, ADMINISTRATORS_RIDS, 2))
        return false;
    if (!NT_SUCCESS(RtlCreateAcl(acl, sizeof s->private_acl, ACL_REVISION)) ||
        !allow_full_access(acl, current_user_sid()) || !allow_full_access(acl, s->system_sid) ||
        !allow_full_access(acl, s->administrators_sid))
        return false;
    if (!NT_SUCCESS(RtlCreateSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) ||
        !NT_SUCCESS(RtlSetDaclSecurityDescriptor(descriptor, TRUE, acl, FALSE)))
        return false;
    // Protected: the parent folder's entries (Everyone may read, say) are not inherited.
    descriptor->Control |= SE_DACL_PROTECTED;
    s->private_attributes.nLength = sizeof s->private_attributes;
    s->private_attributes.lpSecurityDescriptor = descriptor;
    s->private_attributes.bInheritHandle = FALSE;
    return true;
}

SECURITY_ATTRIBUTES *private_security_attributes(void)
{
    LauncherState *s = &launcher_state;
    if (!s->private_access_ready)
        s->private_access_ready = build_private_descriptor();
    return s->private_access_ready ? &s->private_attributes : NULL;
}

bool has_trusted_owner(HANDLE handle)
{
    LauncherState *s = &launcher_state;
    if (private_security_attributes() == NULL)
        return false;
    ULONG length = 0;
    PSECURITY_DESCRIPTOR descriptor = (PSECURITY_DESCRIPTOR)s->owner_descriptor_buffer;
    if (!NT_SUCCESS(NtQuerySecurityObject(handle, OWNER_SECURITY_INFORMATION, descriptor,
                                          sizeof s->owner_descriptor_buffer, &length)))
        return false;
    PSID owner = NULL;
    BOOLEAN defaulted = FALSE;
    if (!NT_SUCCESS(RtlGetOwnerSecurityDescriptor(descriptor, &owner, &defaulted)) || owner == NULL)
        return false;
    return RtlEqualSid(owner, current_user_sid()) || RtlEqualSid(owner, s->system_sid) ||
           RtlEqualSid(owner, s->administrators_sid);
}

HANDLE open_trusted_file(HANDLE directory, const wchar_t *name, ACCESS_MASK access, ULONG sharing,
                         ULONG disposition, bool inheritable)
{
    HANDLE file = open_relative(directory, name, access | READ_CONTROL, sharing, disposition, FILE_NON_DIRECTORY_FILE,
                                inheritable);
    if (file == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    if (!is_entry_of(file, directory, name) || !has_trusted_owner(file)) {
        CloseHandle(file);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}
