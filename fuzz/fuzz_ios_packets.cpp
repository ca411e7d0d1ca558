/*
 * Fuzzes the iOS transport's dispatch and apply: "INP" with the air switch
 * as the previous "AIR" left it, "AIR", "FNC". The input is one packet in a
 * buffer of exactly its size.
 */
#include "fuzz/fuzz_support.h"

#include "chuniio/src/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static shared_buffer buffer;
    static device_input input;
    static bool air_input_enabled = true;
    switch (packet_dispatch_ios(data, size)) {
    case packet_inp:
        packet_apply_ios_inp(&input, data, air_input_enabled);
        break;
    case packet_air:
        packet_apply_air(data, &air_input_enabled);
        break;
    case packet_fnc:
        packet_apply_fnc(&buffer, data);
        break;
    case packet_none:
        break;
    default:
        __builtin_trap(); // a tag the iOS transport does not have
    }
    return 0;
}
