/*
 * libimobiledevice, loaded at run time: a PC without the iOS libraries keeps
 * its Android phones. The iOS server calls the library only through the
 * functions below, each the library call of the same name after "ios_".
 */
#pragma once

#include "compat/win32.h"

#include <libimobiledevice/libimobiledevice.h>

// The DLL loaded, only from the folder that holds this module.
extern const char *const ios_library_name;

/*
 * Loads the library and resolves its calls, once: true when all are
 * there, and later calls load nothing. Otherwise logs why, with the Windows
 * error code, keeps nothing loaded (the next call tries afresh), and the
 * iOS server stays off.
 */
bool ios_library_load(void);

idevice_error_t ios_idevice_event_subscribe(idevice_event_cb_t callback,
                                            void *user_data);
idevice_error_t ios_idevice_new(idevice_t *device, const char *udid);
idevice_error_t ios_idevice_free(idevice_t device);
idevice_error_t ios_idevice_connect(idevice_t device, uint16_t port,
                                    idevice_connection_t *connection);
idevice_error_t ios_idevice_disconnect(idevice_connection_t connection);
idevice_error_t ios_idevice_connection_send(idevice_connection_t connection,
                                            const char *data, uint32_t len,
                                            uint32_t *sent_bytes);
idevice_error_t ios_idevice_connection_receive(idevice_connection_t connection,
                                               char *data, uint32_t len,
                                               uint32_t *recv_bytes);
// The only call that tells whether the usbmux service can be reached:
// IDEVICE_E_NO_DEVICE when it cannot.
idevice_error_t ios_idevice_get_device_list(char ***devices, int *count);
idevice_error_t ios_idevice_device_list_free(char **devices);
idevice_error_t ios_idevice_connection_receive_timeout(
    idevice_connection_t connection, char *data, uint32_t len,
    uint32_t *recv_bytes, unsigned int timeout);
