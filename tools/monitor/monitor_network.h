/*
 * What the PC says of its network, as plain answers: its adapters'
 * addresses, who holds a port, and the firewall's rules and profile. One
 * platform call gathers them (monitor_network_posix.cpp,
 * monitor_network_win32.cpp); the setup check judges them
 * (monitor_check_network.cpp), so that its judgement is tested on answers
 * written by hand. A question the platform cannot answer is marked unknown
 * rather than answered empty: "no rule" and "no answer" read differently.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum network_link {
    network_link_lan,      // Ethernet, Wi-Fi and the rest
    network_link_loopback,
    network_link_tunnel,   // a tunnel, PPP or a driver's own virtual link
};

struct network_adapter {
    std::wstring name;        // "Wi-Fi", "eth0"
    std::wstring description; // the driver's name of it; empty natively
    network_link link;
    std::string ipv4;         // dotted
};

struct network_holder {
    uint16_t port;
    bool tcp;               // else UDP
    uint32_t process_id;    // 0 when the platform does not say
    std::wstring program;   // its file's path or name; empty when not said
};

enum network_protocol { network_tcp = 6, network_udp = 17, network_any_protocol = 256 };

enum network_profile {
    network_profile_domain = 1,
    network_profile_private = 2,
    network_profile_public = 4,
};

struct network_rule {
    std::wstring name;
    bool enabled, inbound, allow; // allow, or else block
    int protocol;                 // network_protocol, or another number
    std::wstring local_ports;     // "52468", "52000-53000,6000", "*"
    uint32_t profiles;            // network_profile bits
    std::wstring program;         // the one program it is for; empty: any
};

struct network_answers {
    bool adapters_known = false;
    std::vector<network_adapter> adapters;

    bool holders_known = false;
    std::vector<network_holder> holders;

    bool firewall_known = false;
    uint32_t active_profiles = 0;   // network_profile bits of the networks now
    uint32_t firewall_profiles = 0; // the profiles whose firewall is on
    std::vector<network_rule> rules;
};

// The answers for a phone's port: the adapters, the port's holders (TCP
// listeners, or UDP sockets), and the firewall.
network_answers monitor_network_query(uint16_t port, bool tcp);

// The platform's three questions, each false when it gives no answer.
bool network_query_adapters(std::vector<network_adapter> *adapters);
bool network_query_holders(uint16_t port, bool tcp, std::vector<network_holder> *holders);
bool network_query_firewall(network_answers *answers);

// What the check asks of the answers: the controller's port and protocol
// as segatools.ini sets them, and what tells the game's own holds apart.
struct network_question {
    uint16_t port;
    bool tcp;
    uint32_t game_process_id;  // the controller's process; 0 when none runs
    bool game_serves_port;     // the running controller serves this port and protocol
    std::wstring game_folder;  // a firewall rule for a program in it is the game's
    std::wstring game_program; // the game's program, when it holds the port
};

struct check_setup;

// The lines of the network checks for those answers.
void check_network_answers(check_setup *setup, const network_question &question,
                           const network_answers &answers);

// Whether an address of that adapter is one that a phone is unlikely to
// reach, and the word that gave it away ("Hyper-V", "VPN", ...).
bool network_adapter_looks_virtual(const network_adapter &adapter, std::string *why);

// The PC's IPv4 addresses that a phone can reach, loopback left out.
std::vector<std::string> monitor_network_addresses(void);
