/*
 * Builds the phone's packets: a length byte (the bytes after it), the tag,
 * the fields, integers big-endian.
 */
#include "tools/phone/phone_packets.h"

#include <cstring>

// Every builder starts from one helper that makes a zero-filled vector of the whole packet's size
// and writes its first four bytes. The builder then fills the fields from offset 4 on, so its size
// and offsets must change together. The two recognisers check size, first byte and tag, but no
// field contents.
static phone_packet tagged(const char *tag, size_t size)
{
    phone_packet packet(size);
    // The length byte does not count itself: a 48-byte packet carries 47. One byte limits a packet
    // to 256 bytes in all.
    packet[0] = (uint8_t)(size - 1);
    memcpy(&packet[1], tag, 3);
    return packet;
}

static void put_be32(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

phone_packet phone_inp(uint32_t sequence, const phone_input &input)
{
    phone_packet packet = tagged("INP", 48);
    put_be32(&packet[4], sequence);
    // Air fills bytes 8 to 13 and the slider 14 to 45, leaving the last two for the buttons.
    memcpy(&packet[8], input.air, 6);
    memcpy(&packet[14], input.slider, 32);
    packet[46] = input.test;
    packet[47] = input.service;
    return packet;
}

phone_packet phone_ipt(uint32_t sequence, const phone_input &input)
{
    phone_packet packet = tagged("IPT", 42);
    put_be32(&packet[4], sequence);
    // With no air bytes here, the slider moves up to offset 8.
    memcpy(&packet[8], input.slider, 32);
    packet[40] = input.test;
    packet[41] = input.service;
    return packet;
}

phone_packet phone_fnc(uint8_t code)
{
    phone_packet packet = tagged("FNC", 5);
    packet[4] = code;
    return packet;
}

phone_packet phone_con(uint8_t family, uint16_t port, const uint8_t address[16])
{
    phone_packet packet = tagged("CON", 23);
    packet[4] = family;
    packet[5] = (uint8_t)(port >> 8);
    packet[6] = (uint8_t)port;
    memcpy(&packet[7], address, 16);
    return packet;
}

phone_packet phone_con_ipv4(uint32_t address_host_order, uint16_t port)
{
    // IPv4 uses the first four bytes and the other twelve stay zero: 0x7f000001 becomes 7f 00 00
    // 01.
    uint8_t address[16] = {};
    put_be32(address, address_host_order);
    return phone_con(1, port, address);
}

phone_packet phone_dis(void)
{
    return tagged("DIS", 4);
}

phone_packet phone_pin(const uint8_t data[8])
{
    phone_packet packet = tagged("PIN", 12);
    memcpy(&packet[4], data, 8);
    return packet;
}

phone_packet phone_pin_numbered(uint32_t number)
{
    uint8_t data[8] = {};
    put_be32(data, number);
    return phone_pin(data);
}

uint32_t phone_pin_reply_number(const phone_packet &reply)
{
    return (uint32_t)reply[4] << 24 | (uint32_t)reply[5] << 16 |
           (uint32_t)reply[6] << 8 | (uint32_t)reply[7];
}

phone_packet phone_crd(uint8_t present, uint8_t type, const uint8_t id[10])
{
    phone_packet packet = tagged("CRD", 16);
    packet[4] = present;
    packet[5] = type;
    memcpy(&packet[6], id, 10);
    return packet;
}

bool phone_is_led(const phone_packet &packet)
{
    // Testing the size first keeps the indexing below within an empty or short packet.
    return packet.size() == phone_led_size && packet[0] == 99 &&
           memcmp(&packet[1], "LED", 3) == 0;
}

bool phone_is_pin_reply(const phone_packet &packet)
{
    return packet.size() == phone_pin_reply_size && packet[0] == 11 &&
           memcmp(&packet[1], "PON", 3) == 0;
}
