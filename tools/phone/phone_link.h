/*
 * The phone's end of an Android connection on POSIX sockets: a TCP stream to
 * the PC, or a UDP socket that sends to the PC and receives at the address
 * and port that its "CON" announces. Receiving splits the stream into the
 * PC's packets. No threads: callers poll with a timeout.
 */
#pragma once

#include "tools/phone/phone_packets.h"

#include <netinet/in.h>
#include <string>

struct phone_link {
    int fd = -1;
    bool tcp = true;
    sockaddr_in server{};
    uint32_t receive_address = 0; // host byte order: where the PC's datagrams come
    uint16_t receive_port = 0;
    phone_packet stream; // TCP bytes not yet a whole packet
};

// Connects (TCP) or binds a UDP socket facing `host`; false and a reason.
bool phone_open(phone_link *link, const std::string &host, uint16_t port,
                bool tcp, std::string *error);
bool phone_send(phone_link *link, const phone_packet &packet);
/*
 * One packet from the PC within `timeout_ms`: 1, 0 on timeout, -1 when the
 * connection is closed or failed. On TCP the packet's size comes from its
 * tag where the length byte does not give it: the PIN reply's length byte
 * is the ping's own (11), though the reply is 13 bytes.
 */
int phone_receive(phone_link *link, phone_packet *packet, int timeout_ms);
// A "CON" naming the link's own receive address and port.
phone_packet phone_con_for(const phone_link &link);
// Closes; `reset` makes a TCP close a reset instead of an orderly end.
void phone_close(phone_link *link, bool reset);
