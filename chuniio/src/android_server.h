/*
 * The Android server: phones on the network, over TCP (any number) or UDP
 * (one), on the port of [strumlight] in segatools.ini.
 */
#pragma once

#include "common/shm_layout.h"
#include "compat/win32.h"

// Reads the settings, starts Winsock and the listener thread. E_FAIL only
// when Winsock does not start; the listener reports its own failures.
HRESULT android_server_init(shared_buffer *buffer);
