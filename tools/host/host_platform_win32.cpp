/*
 * LoadLibraryA and GetProcAddress, with the Win32 error code on failure.
 */
#include "tools/host/host_platform.h"

#include <windows.h>

loaded_module *module_load(const std::string &path, std::string *error)
{
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr)
        *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return (loaded_module *)handle;
}

void *module_symbol(loaded_module *module, const char *name)
{
    return (void *)GetProcAddress((HMODULE)module, name);
}

void sleep_ms(unsigned milliseconds)
{
    Sleep(milliseconds);
}
