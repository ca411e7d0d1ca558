/*
 * POSIX implementation of the library stand-ins: LoadLibraryExA,
 * GetProcAddress, GetModuleHandleExA and GetModuleFileNameA over dlopen,
 * dlsym and dladdr, with the table of DLL names and the shared objects that
 * play them. Behaviour is described next to each declaration.
 */
#include "compat/win32.h"
#include "compat/posix_internal.h"
#include "compat/test_hooks.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

struct library_name {
    std::string dll;
    std::string posix; // empty: this program
};

static pthread_mutex_t library_names_lock = PTHREAD_MUTEX_INITIALIZER;
static std::vector<library_name> library_names = {
    {"libimobiledevice-1.0.dll", "libimobiledevice-1.0.so.6"},
};

void compat_map_library(const char *dll_name, const char *posix_name)
{
    pthread_mutex_lock(&library_names_lock);
    std::string posix = posix_name != NULL ? posix_name : "";
    bool found = false;
    for (library_name &entry : library_names) {
        if (strcasecmp(entry.dll.c_str(), dll_name) == 0) {
            entry.posix = posix;
            found = true;
        }
    }
    if (!found)
        library_names.push_back({dll_name, posix});
    pthread_mutex_unlock(&library_names_lock);
}

// What dlopen gets for a DLL name: its folder kept, its file name mapped;
// *self when the table names this program.
static std::string posix_library_name(const char *name, bool *self)
{
    std::string path = name;
    for (char &c : path) {
        if (c == '\\')
            c = '/';
    }
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = path.substr(folder.size());
    *self = false;
    pthread_mutex_lock(&library_names_lock);
    for (const library_name &entry : library_names) {
        if (strcasecmp(entry.dll.c_str(), file.c_str()) == 0) {
            file = entry.posix;
            *self = entry.posix.empty();
        }
    }
    pthread_mutex_unlock(&library_names_lock);
    return folder + file;
}

HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags)
{
    (void)file;
    (void)flags;
    int injected;
    if (compat_injected_failure(call_LoadLibraryExA, &injected)) {
        SetLastError((DWORD)injected);
        return NULL;
    }
    bool self;
    std::string posix_name = posix_library_name(name, &self);
    void *module = dlopen(self ? NULL : posix_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == NULL)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return module;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name)
{
    void *address = dlsym(module, name);
    if (address == NULL)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return (FARPROC)address;
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR address, HMODULE *module)
{
    if ((flags & ~GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) !=
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info;
    struct link_map *map = NULL;
    if (dladdr1(address, &info, (void **)&map, RTLD_DL_LINKMAP) == 0 || map == NULL) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = map;
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR out, DWORD size)
{
    struct link_map *map = NULL;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The main program's link map has no name.
    std::string path = map->l_name;
    if (path.empty()) {
        char program[4096];
        ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
        if (length < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        path.assign(program, (size_t)length);
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    size_t copied = path.size() < size ? path.size() : size - 1;
    memcpy(out, path.data(), copied);
    out[copied] = '\0';
    if (copied < path.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return (DWORD)copied;
}
