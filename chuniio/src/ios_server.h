/*
 * The iOS server: devices attached by USB, reached through usbmux with
 * libimobiledevice. Start-up only subscribes to device events; everything
 * else runs on threads of the server's own, and there is no stop.
 */
#pragma once

#include "common/shm_layout.h"
#include "compat/win32.h"

// Loads libimobiledevice and subscribes to device events; S_OK, also
// without the library (the server then stays off, as its log line says), or
// E_FAIL when the library refuses the subscription.
HRESULT ios_server_init(shared_buffer *buffer);
