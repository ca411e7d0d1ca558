/*
 * Fuzzes the Android transport's dispatch and everything the receiver does
 * with a recognised packet that touches no socket: applying it to the shared
 * buffer, the sequence check, the PIN reply. The input is one packet (or a
 * datagram: bytes beyond its L + 1 included), in a buffer of exactly its
 * size, so any read past what the dispatch allows is caught.
 */
#include "fuzz/fuzz_support.h"

#include "chuniio/src/android_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static shared_buffer buffer;
    static device_input input;
    static android_connection *connection =
        android_connection_create(INVALID_SOCKET, true, &buffer, 1);
    uint8_t reply[packet_pin_reply_size];
    switch (packet_dispatch_android(data, size)) {
    case packet_inp:
        android_check_sequence(&connection->last_sequence, nullptr,
                               packet_apply_android_inp(&input, data));
        break;
    case packet_ipt:
        android_check_sequence(&connection->last_sequence, nullptr,
                               packet_apply_android_ipt(&input, data));
        break;
    case packet_fnc:
        packet_apply_fnc(&buffer, data);
        break;
    case packet_crd:
        android_log_card(data[5], data + 6);
        packet_apply_crd(&buffer, data);
        break;
    case packet_pin:
        packet_build_pin_reply(reply, data);
        break;
    case packet_con:
    case packet_dis:
    case packet_none:
        break;
    default:
        __builtin_trap(); // a tag the Android transport does not have
    }
    return 0;
}
