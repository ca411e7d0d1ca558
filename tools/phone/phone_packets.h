/*
 * The phone's side of the packet format: building the packets a phone app
 * sends (Android "INP", "IPT", "FNC", "CON", "DIS", "PIN", "CRD") and
 * recognising what the PC sends back (LED packets, PIN replies). Plain byte
 * vectors, no sockets; used by strumlight-phone, the tests and the
 * benchmarks. The PC's side of the format is chuniio/src/packet.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

typedef std::vector<uint8_t> phone_packet;

struct phone_input {
    uint8_t air[6];
    uint8_t slider[32];
    uint8_t test;
    uint8_t service;
};

enum { phone_led_size = 100, phone_pin_reply_size = 13 };

phone_packet phone_inp(uint32_t sequence, const phone_input &input);
phone_packet phone_ipt(uint32_t sequence, const phone_input &input);
phone_packet phone_fnc(uint8_t code); // 1 coin, 2 card scan
// family 1: IPv4 in address[0..3]; family 2: IPv6 in address[0..15].
phone_packet phone_con(uint8_t family, uint16_t port, const uint8_t address[16]);
phone_packet phone_con_ipv4(uint32_t address_host_order, uint16_t port);
phone_packet phone_dis(void);
phone_packet phone_pin(const uint8_t data[8]);
// A ping whose first 4 data bytes are `number`, big-endian, and the number
// the PC's reply carries back from them.
phone_packet phone_pin_numbered(uint32_t number);
uint32_t phone_pin_reply_number(const phone_packet &reply);
phone_packet phone_crd(uint8_t present, uint8_t type, const uint8_t id[10]);

bool phone_is_led(const phone_packet &packet);
bool phone_is_pin_reply(const phone_packet &packet);
