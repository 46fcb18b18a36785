// An environment variable of this process set or removed for the length of a scope.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

// Sets or removes a variable for the length of a scope.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t *name, std::optional<std::wstring> value) : name_(name)
    {
        wchar_t old[32768];
        DWORD n = GetEnvironmentVariableW(name, old, 32768);
        if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND)
            old_ = std::wstring(old, n);
        SetEnvironmentVariableW(name, value ? value->c_str() : NULL);
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : NULL); }

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};
