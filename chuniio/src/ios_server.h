/*
 * The iOS server: devices attached by USB, through usbmux.
 */
#pragma once

#include "common/shm_layout.h"
#include "compat/win32.h"

HRESULT ios_server_init(shared_buffer *buffer);
