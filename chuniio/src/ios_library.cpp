/*
 * Loads libimobiledevice at the iOS server's start-up, only from the folder
 * of this module (a player puts the iOS DLLs beside it, while Windows would
 * look for an import beside the game's executable), its own DLLs from there
 * too. When it does not load, the line names the DLLs missing there. The
 * calls are resolved by name into the pointers below, once, and never
 * change after.
 */
#include "chuniio/src/ios_library.h"

#include "chuniio/src/server_log.h"

#include "ios_dll_names.h"

const char *const ios_library_name = ios_dll_names[ios_libimobiledevice];

static bool loaded;
static decltype(&idevice_event_subscribe) event_subscribe;
static decltype(&idevice_new) new_device;
static decltype(&idevice_free) free_device;
static decltype(&idevice_connect) connect_device;
static decltype(&idevice_disconnect) disconnect;
static decltype(&idevice_connection_send) connection_send;
static decltype(&idevice_connection_receive) connection_receive;
static decltype(&idevice_connection_receive_timeout) connection_receive_timeout;
static decltype(&idevice_get_device_list) get_device_list;
static decltype(&idevice_device_list_free) device_list_free;


// The folder of this module, with its last separator; false when it does not fit.
static bool module_folder(char *folder, size_t size)
{
    HMODULE self;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            ios_library_name, &self))
        return false;
    DWORD length = GetModuleFileNameA(self, folder, (DWORD)size);
    if (length == 0 || length >= size)
        return false;
    char *backslash = strrchr(folder, '\\');
    char *slash = strrchr(folder, '/');
    char *end = backslash > slash ? backslash : slash;
    if (end == NULL)
        return false;
    end[1] = '\0';
    return true;
}

static bool path_in(const char *folder, const char *name, char *path, size_t size)
{
    return (size_t)snprintf(path, size, "%s%s", folder, name) < size;
}

/*
 * Only from this module's folder, its own DLLs from there too and the
 * system's from System32: never a DLL of that name from the working folder
 * or the PATH, which anyone could have put there.
 */
static HMODULE open_library(const char *path)
{
    return LoadLibraryExA(path, NULL,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The DLLs of ios_dll_names that are not in `folder`, as ", "-separated names.
static void list_missing(const char *folder, char *missing, size_t size)
{
    missing[0] = '\0';
    for (const char *name : ios_dll_names) {
        char path[MAX_PATH];
        if (path_in(folder, name, path, sizeof(path)) &&
            GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
            continue;
        size_t used = strlen(missing);
        snprintf(missing + used, size - used, "%s%s", used > 0 ? ", " : "", name);
    }
}

static void log_load_failure(const char *folder, DWORD error)
{
    char missing[256];
    list_missing(folder, missing, sizeof(missing));
    if (missing[0] == '\0') {
        server_log("[iOS:ERROR] Cannot load %s: error %lu, iOS devices are off\n",
                   ios_library_name, (unsigned long)error);
        return;
    }
    server_log("[iOS:ERROR] Cannot load %s: error %lu, iOS devices are off; "
               "not beside the controller in %s: %s\n",
               ios_library_name, (unsigned long)error, folder, missing);
}

template <typename Function>
static bool resolve(HMODULE library, const char *name, Function **out)
{
    FARPROC address = GetProcAddress(library, name);
    if (address == NULL) {
        server_log("[iOS:ERROR] %s has no %s: error %lu, iOS devices are off\n",
                   ios_library_name, name, (unsigned long)GetLastError());
        return false;
    }
    *out = reinterpret_cast<Function *>(reinterpret_cast<void *>(address));
    return true;
}

// Every call the server uses; false, logged, at the first one missing.
static bool resolve_all(HMODULE library)
{
    return resolve(library, "idevice_event_subscribe", &event_subscribe) &&
           resolve(library, "idevice_new", &new_device) &&
           resolve(library, "idevice_free", &free_device) &&
           resolve(library, "idevice_connect", &connect_device) &&
           resolve(library, "idevice_disconnect", &disconnect) &&
           resolve(library, "idevice_connection_send", &connection_send) &&
           resolve(library, "idevice_connection_receive", &connection_receive) &&
           resolve(library, "idevice_connection_receive_timeout",
                   &connection_receive_timeout) &&
           resolve(library, "idevice_get_device_list", &get_device_list) &&
           resolve(library, "idevice_device_list_free", &device_list_free);
}

bool ios_library_load(void)
{
    if (loaded)
        return true;
    char folder[MAX_PATH];
    if (!module_folder(folder, sizeof(folder))) {
        server_log("[iOS:ERROR] Cannot find the controller's folder: error %lu, "
                   "iOS devices are off\n", (unsigned long)GetLastError());
        return false;
    }
    // The library's name is the longest of the five: where it fits, all do.
    char path[MAX_PATH];
    if (!path_in(folder, ios_library_name, path, sizeof(path))) {
        server_log("[iOS:ERROR] Cannot load %s: the path of the controller's folder is too "
                   "long for Windows, iOS devices are off; move the game to a folder with "
                   "a shorter path than %s\n", ios_library_name, folder);
        return false;
    }
    HMODULE library = open_library(path);
    if (library == NULL) {
        log_load_failure(folder, GetLastError());
        return false;
    }
    loaded = resolve_all(library);
    if (!loaded)
        FreeLibrary(library); // the next attempt loads it afresh
    return loaded;
}

idevice_error_t ios_idevice_event_subscribe(idevice_event_cb_t callback, void *user_data)
{
    return event_subscribe(callback, user_data);
}

idevice_error_t ios_idevice_new(idevice_t *device, const char *udid)
{
    return new_device(device, udid);
}

idevice_error_t ios_idevice_free(idevice_t device) { return free_device(device); }

idevice_error_t ios_idevice_connect(idevice_t device, uint16_t port,
                                    idevice_connection_t *connection)
{
    return connect_device(device, port, connection);
}

idevice_error_t ios_idevice_disconnect(idevice_connection_t connection)
{
    return disconnect(connection);
}

idevice_error_t ios_idevice_connection_send(idevice_connection_t connection,
                                            const char *data, uint32_t len,
                                            uint32_t *sent_bytes)
{
    return connection_send(connection, data, len, sent_bytes);
}

idevice_error_t ios_idevice_connection_receive(idevice_connection_t connection,
                                               char *data, uint32_t len,
                                               uint32_t *recv_bytes)
{
    return connection_receive(connection, data, len, recv_bytes);
}

idevice_error_t ios_idevice_connection_receive_timeout(idevice_connection_t connection,
                                                       char *data, uint32_t len,
                                                       uint32_t *recv_bytes,
                                                       unsigned int timeout)
{
    return connection_receive_timeout(connection, data, len, recv_bytes, timeout);
}

idevice_error_t ios_idevice_get_device_list(char ***devices, int *count)
{
    return get_device_list(devices, count);
}

idevice_error_t ios_idevice_device_list_free(char **devices)
{
    return device_list_free(devices);
}
