// A main module linked against the C++ runtime's DLLs, as mingw links a DLL without -static.
#include <iostream>
#include <string>

extern "C" __declspec(dllexport) int run_code(int, wchar_t **)
{
    std::string greeting = "linked against the C++ runtime DLLs";
    std::cout << greeting << std::endl;
    return 5;
}
