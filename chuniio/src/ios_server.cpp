/*
 * The iOS server. Not built yet: start-up succeeds without subscribing.
 */
#include "chuniio/src/ios_server.h"

HRESULT ios_server_init(shared_buffer *buffer)
{
    (void)buffer;
    return S_OK;
}
