/*
 * Loads libimobiledevice at the iOS server's start-up: from the folder of
 * this module first (a player puts the iOS DLLs beside it, while Windows
 * would look for an import beside the game's executable), then by the usual
 * search. Its own DLLs are found beside it. The eight calls are resolved by
 * name into the pointers below, once, and never change after.
 */
#include "chuniio/src/ios_library.h"

#include "chuniio/src/server_log.h"

const char ios_library_name[] = "libimobiledevice-1.0.dll";

static bool loaded;
static decltype(&idevice_event_subscribe) event_subscribe;
static decltype(&idevice_new) new_device;
static decltype(&idevice_free) free_device;
static decltype(&idevice_connect) connect_device;
static decltype(&idevice_disconnect) disconnect;
static decltype(&idevice_connection_send) connection_send;
static decltype(&idevice_connection_receive) connection_receive;
static decltype(&idevice_connection_receive_timeout) connection_receive_timeout;

// The library's path beside this module; false when it does not fit.
static bool path_beside_module(char *path, size_t size)
{
    HMODULE self;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            ios_library_name, &self))
        return false;
    DWORD length = GetModuleFileNameA(self, path, (DWORD)size);
    if (length == 0 || length >= size)
        return false;
    char *backslash = strrchr(path, '\\');
    char *slash = strrchr(path, '/');
    char *end = backslash > slash ? backslash : slash;
    size_t folder = end == NULL ? 0 : (size_t)(end - path) + 1;
    if (folder + sizeof(ios_library_name) > size)
        return false;
    memcpy(path + folder, ios_library_name, sizeof(ios_library_name));
    return true;
}

/*
 * Beside this module, then the usual search. The error reported is the
 * first attempt's unless it only found nothing there (126), which a missing
 * DLL that the library needs also gives.
 */
static HMODULE open_library(DWORD *error)
{
    char path[MAX_PATH];
    *error = ERROR_MOD_NOT_FOUND;
    if (path_beside_module(path, sizeof(path))) {
        HMODULE library = LoadLibraryExA(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (library != NULL)
            return library;
        *error = GetLastError();
    }
    HMODULE library = LoadLibraryExA(ios_library_name, NULL, 0);
    if (library == NULL && *error == ERROR_MOD_NOT_FOUND)
        *error = GetLastError();
    return library;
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

bool ios_library_load(void)
{
    if (loaded)
        return true;
    DWORD error;
    HMODULE library = open_library(&error);
    if (library == NULL) {
        server_log("[iOS:ERROR] Cannot load %s: error %lu, iOS devices are off\n",
                   ios_library_name, (unsigned long)error);
        return false;
    }
    loaded = resolve(library, "idevice_event_subscribe", &event_subscribe) &&
             resolve(library, "idevice_new", &new_device) &&
             resolve(library, "idevice_free", &free_device) &&
             resolve(library, "idevice_connect", &connect_device) &&
             resolve(library, "idevice_disconnect", &disconnect) &&
             resolve(library, "idevice_connection_send", &connection_send) &&
             resolve(library, "idevice_connection_receive", &connection_receive) &&
             resolve(library, "idevice_connection_receive_timeout",
                     &connection_receive_timeout);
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
