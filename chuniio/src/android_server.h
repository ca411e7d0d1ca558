/*
 * The Android server: phones on the network, over TCP or UDP.
 */
#pragma once

#include "common/shm_layout.h"
#include "compat/win32.h"

HRESULT android_server_init(shared_buffer *buffer);
