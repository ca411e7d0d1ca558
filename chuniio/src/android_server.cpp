/*
 * The Android server. Not built yet: start-up succeeds without listening.
 */
#include "chuniio/src/android_server.h"

HRESULT android_server_init(shared_buffer *buffer)
{
    (void)buffer;
    return S_OK;
}
