/*
 * A stand-in libimobiledevice-1.0.dll for running the controller module
 * under Wine, where neither the library nor Apple's device service exists.
 * It exports the eight functions the module imports: the subscription
 * succeeds and never reports a device, so no other call is ever reached;
 * each of those fails as the library does when no device is there. Not a
 * usbmux client: it talks to nothing.
 */
#include <libimobiledevice/libimobiledevice.h>

extern "C" {

idevice_error_t idevice_event_subscribe(idevice_event_cb_t callback,
                                        void *user_data)
{
    (void)callback;
    (void)user_data;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_new(idevice_t *device, const char *udid)
{
    (void)udid;
    if (device != NULL)
        *device = NULL;
    return IDEVICE_E_NO_DEVICE;
}

idevice_error_t idevice_free(idevice_t device)
{
    (void)device;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_connect(idevice_t device, uint16_t port,
                                idevice_connection_t *connection)
{
    (void)device;
    (void)port;
    if (connection != NULL)
        *connection = NULL;
    return IDEVICE_E_INVALID_ARG;
}

idevice_error_t idevice_disconnect(idevice_connection_t connection)
{
    (void)connection;
    return IDEVICE_E_INVALID_ARG;
}

idevice_error_t idevice_connection_send(idevice_connection_t connection,
                                        const char *data, uint32_t len,
                                        uint32_t *sent_bytes)
{
    (void)connection;
    (void)data;
    (void)len;
    if (sent_bytes != NULL)
        *sent_bytes = 0;
    return IDEVICE_E_INVALID_ARG;
}

idevice_error_t idevice_connection_receive_timeout(
    idevice_connection_t connection, char *data, uint32_t len,
    uint32_t *recv_bytes, unsigned int timeout)
{
    (void)connection;
    (void)data;
    (void)len;
    (void)timeout;
    if (recv_bytes != NULL)
        *recv_bytes = 0;
    return IDEVICE_E_INVALID_ARG;
}

idevice_error_t idevice_connection_receive(idevice_connection_t connection,
                                           char *data, uint32_t len,
                                           uint32_t *recv_bytes)
{
    return idevice_connection_receive_timeout(connection, data, len,
                                              recv_bytes, 0);
}

} // extern "C"
