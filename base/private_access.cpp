#include "base/private_access.h"
#include "base/launcher_state.h"

#include <string.h>

static bool read_current_user(void)
{
    LauncherState *s = &launcher_state;
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD length = 0;
    bool known = GetTokenInformation(token, TokenUser, s->user_token_buffer, sizeof s->user_token_buffer, &length);
    CloseHandle(token);
    return known;
}

// Valid only after read_current_user has succeeded; the SID lies in launcher_state and is not the
// caller's to free.
static PSID current_user_sid(void)
{
    return ((TOKEN_USER *)launcher_state.user_token_buffer)->User.Sid;
}

static bool make_well_known_sid(WELL_KNOWN_SID_TYPE type, uint8_t *sid)
{
    DWORD length = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, NULL, sid, &length) != 0;
}

static bool allow_full_access(PACL acl, PSID sid)
{
    return AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid) != 0;
}

static bool build_private_descriptor(void)
{
    LauncherState *s = &launcher_state;
    PACL acl = (PACL)s->private_acl;
    SECURITY_DESCRIPTOR *descriptor = &s->private_descriptor;
    if (!read_current_user() || !make_well_known_sid(WinLocalSystemSid, s->system_sid) ||
        !make_well_known_sid(WinBuiltinAdministratorsSid, s->administrators_sid))
        return false;
    if (!InitializeAcl(acl, sizeof s->private_acl, ACL_REVISION) || !allow_full_access(acl, current_user_sid()) ||
        !allow_full_access(acl, s->system_sid) || !allow_full_access(acl, s->administrators_sid))
        return false;
    // Protected: the parent folder's entries (Everyone may read, say) are not inherited.
    if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    s->private_attributes.nLength = sizeof s->private_attributes;
    s->private_attributes.lpSecurityDescriptor = descriptor;
    s->private_attributes.bInheritHandle = FALSE;
    return true;
}

// The first success is kept and every later call returns the same pointer; after a failure the
// next call builds everything again. NULL means failure and must not be passed on to a create
// call, which would take it as a request for default security.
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
    DWORD length = 0;
    PSECURITY_DESCRIPTOR descriptor = (PSECURITY_DESCRIPTOR)s->owner_descriptor_buffer;
    if (!GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, descriptor, sizeof s->owner_descriptor_buffer,
                                 &length))
        return false;
    PSID owner = NULL;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == NULL)
        return false;
    return EqualSid(owner, current_user_sid()) || EqualSid(owner, s->system_sid) ||
           EqualSid(owner, s->administrators_sid);
}
