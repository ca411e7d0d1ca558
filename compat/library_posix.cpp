/*
 * POSIX implementation of the library stand-ins: LoadLibraryExA,
 * FreeLibrary, GetProcAddress, GetModuleHandleExA and GetModuleFileNameA over dlopen,
 * dlsym and dladdr, with the table of DLL names and the shared objects that
 * play them. Behaviour is described next to each declaration.
 */
#include "compat/win32.h"
#include "compat/posix_internal.h"
#include "compat/test_hooks.h"

#include "ios_dll_names.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

// Plays the Windows library calls over the dynamic loader, with a table that gives a DLL name the
// shared object standing for it. A load asks the failure table first, then its flags choose
// between the loader's search and a file at a full path whose listed imports must lie beside it.
// Both ways end in one dlopen helper that counts the load, and FreeLibrary counts it down again.
// Threads share the table under one lock, and lookups hand out copies, so the lock is not held
// while a library loads.
struct library_name {
    std::string dll;
    std::string posix; // empty: this program
    // The DLLs of this table that its Windows build imports.
    std::vector<std::string> imports;
};

// The iOS DLLs, played by Debian's libraries.
static std::vector<library_name> ios_library_names(void)
{
    std::vector<library_name> names;
    for (int dll = 0; dll < ios_dll_count; ++dll) {
        library_name entry{ios_dll_names[dll], ios_dll_objects[dll], {}};
        for (const char *import : ios_dll_imports[dll]) {
            // A row of imports is an array of fixed length, so it can hold null slots, which name
            // no DLL.
            if (import != NULL)
                entry.imports.push_back(import);
        }
        names.push_back(entry);
    }
    return names;
}

static pthread_mutex_t library_names_lock = PTHREAD_MUTEX_INITIALIZER;
static std::vector<library_name> library_names = ios_library_names();

// Changes only the object of a DLL that the table has, so its imports are still checked; a DLL
// added here has none to check.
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
        library_names.push_back({dll_name, posix, {}});
    pthread_mutex_unlock(&library_names_lock);
}

// A copy of the table's entry for a DLL's file name; false when it has none.
static bool find_entry(const std::string &file, library_name *out)
{
    pthread_mutex_lock(&library_names_lock);
    // When no name matches, `out` keeps what it held.
    bool found = false;
    for (const library_name &entry : library_names) {
        if (strcasecmp(entry.dll.c_str(), file.c_str()) == 0) {
            *out = entry;
            found = true;
        }
    }
    pthread_mutex_unlock(&library_names_lock);
    return found;
}

static bool file_exists(const std::string &path)
{
    // stat follows links, so a link to a regular file counts and a folder does not.
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// True when every DLL of the table that `dll` imports, and theirs, is in `folder`.
static bool imports_beside(const std::string &folder, const std::string &dll, int depth)
{
    library_name entry;
    // A DLL outside the table has no known imports and passes. The depth limit ends a circle of
    // imports: the DLL itself is depth 0, and reaching depth 9 answers false.
    if (depth > 8 || !find_entry(dll, &entry))
        return depth <= 8;
    for (const std::string &import : entry.imports) {
        if (!file_exists(folder + import) || !imports_beside(folder, import, depth + 1))
            return false;
    }
    return true;
}

// Counts loads, not distinct libraries: one library loaded twice counts as two until both are
// freed.
static std::atomic<unsigned> libraries_held{0};

unsigned compat_libraries_held(void)
{
    return libraries_held.load();
}

static HMODULE load_or_fail(const char *posix_path)
{
    // A null path gives the handle of this program. RTLD_NOW makes a missing symbol fail here
    // instead of at the first call that needs it.
    void *module = dlopen(posix_path, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL)
        SetLastError(ERROR_MOD_NOT_FOUND);
    else
        libraries_held++;
    return module;
}

static std::string with_slashes(const char *name)
{
    std::string path = name;
    for (char &c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

// The file at a full path, its imports from its own folder.
static HMODULE load_from_folder(const char *name)
{
    std::string path = with_slashes(name);
    if (path.empty() || path[0] != '/') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    size_t slash = path.rfind('/');
    // The slash stays with the folder so that a file name can be appended: "/opt/x/a.dll" gives
    // "/opt/x/" and "a.dll".
    std::string folder = path.substr(0, slash + 1);
    std::string file = path.substr(slash + 1);
    library_name entry;
    // A DLL played by this program needs no file. For the others the file at the given path is
    // opened, not the object that the table names.
    if (find_entry(file, &entry) && entry.posix.empty())
        return load_or_fail(NULL);
    if (!file_exists(path) || !imports_beside(folder, file, 0)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    return load_or_fail(path.c_str());
}

// A bare name, through the loader's search.
static HMODULE load_by_search(const char *name)
{
    if (strchr(name, '/') != NULL || strchr(name, '\\') != NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    library_name entry;
    if (!find_entry(name, &entry))
        return load_or_fail(name);
    return load_or_fail(entry.posix.empty() ? NULL : entry.posix.c_str());
}

HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags)
{
    (void)file;
    int injected;
    if (compat_injected_failure(call_LoadLibraryExA, &injected)) {
        SetLastError((DWORD)injected);
        return NULL;
    }
    const DWORD from_folder = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    if (flags == 0)
        return load_by_search(name);
    // The System32 flag may accompany the load-folder flag but adds no place to search; on its own
    // it is refused like an unknown flag.
    if ((flags & LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) != 0 && (flags & ~from_folder) == 0)
        return load_from_folder(name);
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
}

BOOL FreeLibrary(HMODULE module)
{
    // The count falls only after dlclose has accepted the handle.
    if (dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    libraries_held--;
    return TRUE;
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
    // The address may lie anywhere inside the module. In glibc a module handle is a pointer to its
    // link map, so the result also serves GetModuleFileNameA.
    if (dladdr1(address, &info, (void **)&map, RTLD_DL_LINKMAP) == 0 || map == NULL) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = map;
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR out, DWORD size)
{
    int injected;
    if (compat_injected_failure(call_GetModuleFileNameA, &injected)) {
        SetLastError((DWORD)injected);
        return 0;
    }
    struct link_map *map = NULL;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The main program's link map has no name; a library's holds the path
    // it was opened by, where Windows always gives the full path.
    std::string path = map->l_name;
    char origin[4096];
    // The origin already holds the folder, so only the last part of the name is joined to it:
    // "libs/x.so" with origin "/opt/app/libs" gives "/opt/app/libs/x.so".
    if (!path.empty() && path[0] != '/' &&
        dlinfo(module, RTLD_DI_ORIGIN, origin) == 0)
        path = (std::filesystem::path(origin) / path.substr(path.rfind('/') + 1))
                   .lexically_normal()
                   .string();
    if (path.empty()) {
        char program[4096];
        // readlink adds no terminating null, so the text is taken by its length.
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
    // A path that does not fit is cut and still terminated: "/a/bc" with size 5 leaves "/a/b" and
    // returns 5, while size 6 takes it whole and also returns 5, without the error.
    size_t copied = path.size() < size ? path.size() : size - 1;
    memcpy(out, path.data(), copied);
    out[copied] = '\0';
    if (copied < path.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return (DWORD)copied;
}
