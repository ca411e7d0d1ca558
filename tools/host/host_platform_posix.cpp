/*
 * dlopen with RTLD_LOCAL: the module must work without putting its symbols
 * into the global namespace, as a DLL does.
 */
#include "tools/host/host_platform.h"

#include <dlfcn.h>
#include <time.h>

loaded_module *module_load(const std::string &path, std::string *error)
{
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        *error = dlerror();
    return (loaded_module *)handle;
}

void *module_symbol(loaded_module *module, const char *name)
{
    return dlsym((void *)module, name);
}

void sleep_ms(unsigned milliseconds)
{
    struct timespec delay = {(time_t)(milliseconds / 1000),
                             (long)(milliseconds % 1000) * 1000000L};
    nanosleep(&delay, nullptr);
}
