/*
 * The network checks' judgement on answers written by hand, as Windows
 * gives them: the adapters of a PC with Hyper-V, VirtualBox and a VPN, the
 * holders of the port, the firewall's rules and profile, and the questions
 * that get no answer. Then the native query on this machine's own sockets.
 */
#include "tools/monitor/monitor_check.h"
#include "tools/monitor/monitor_network.h"

#include "tests/support/plain_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The adapters the cases pick from. The virtual ones below, wsl, virtualbox and docker, carry the
// same link kind as this real one, so a check that looked only at the link kind would recommend
// them all; the names and descriptions have to tell them apart.
const network_adapter wifi = {L"Wi-Fi", L"Intel(R) Wi-Fi 6 AX201 160MHz", network_link_lan,
                              "192.168.1.20"};
const network_adapter ethernet = {L"Ethernet", L"Realtek PCIe GbE Family Controller",
                                  network_link_lan, "10.0.0.5"};
const network_adapter wsl = {L"vEthernet (WSL)", L"Hyper-V Virtual Ethernet Adapter",
                             network_link_lan, "172.20.16.1"};
const network_adapter virtualbox = {L"Ethernet 2", L"VirtualBox Host-Only Ethernet Adapter",
                                    network_link_lan, "192.168.56.1"};
// The one adapter here whose link kind, a tunnel, already sets it apart from a LAN; the expected
// text calls it "a tunnel" and names no product.
const network_adapter vpn = {L"NordLynx", L"NordLynx Tunnel", network_link_tunnel, "10.5.0.2"};
const network_adapter loopback = {L"Loopback Pseudo-Interface 1",
                                  L"Software Loopback Interface 1", network_link_loopback,
                                  "127.0.0.1"};
// 169.254.x.x is the link-local range, which a machine assigns to itself when no DHCP server
// answers. The adapter is real hardware, so only the address shows that a phone will hardly reach
// it.
const network_adapter no_router = {L"Ethernet", L"Intel(R) Ethernet Connection I219-V",
                                   network_link_lan, "169.254.12.7"};
// With no description, the finding must read "on docker0 looks virtual", without an empty pair of
// brackets after the name.
const network_adapter docker = {L"docker0", L"", network_link_lan, "172.17.0.1"};

// The question in each case starts with this process ID, and a holder carrying it counts as the
// game. The other holders use different IDs (777, 4, 0, 900), so they must not.
const uint32_t game_pid = 4120;
const std::wstring game_folder = L"C:\\Games\\chusan\\bin";

const network_holder game_holds = {52468, true, game_pid, game_folder + L"\\chusanApp.exe"};

// Matches the usual question in full: enabled, inbound, allowing, TCP, the exact port, both
// profiles. A case that alters one field through rule_with therefore shows the effect of that
// field alone.
const network_rule allow_port = {L"strumlight", true, true, true, network_tcp, L"52468",
                                 network_profile_private | network_profile_public, L""};

// A PC as most players have it: one Wi-Fi, the port free, a Private
// network whose firewall a rule opens.
network_answers usual_pc()
{
    // Built anew for each case, so one case's changes cannot leak into another. The holders stay
    // empty, which together with holders_known means the port is free.
    network_answers answers;
    // An empty list means "none" only while its flag is true. With the flag false the same empty
    // list means "no answer", and the expected line becomes a "could not check" warning.
    answers.adapters_known = answers.holders_known = answers.firewall_known = true;
    answers.adapters = {loopback, wifi};
    // active_profiles are the networks the PC is on, firewall_profiles those where the firewall is
    // on. They are separate sets of bits, and a profile in the first but not the second needs no
    // rule.
    answers.active_profiles = answers.firewall_profiles = network_profile_private;
    answers.rules = {allow_port};
    return answers;
}

network_rule rule_with(std::function<void(network_rule *)> change)
{
    // Works on a copy, so the shared allow_port stays as it is for the other cases.
    network_rule rule = allow_port;
    change(&rule);
    return rule;
}

// Both texts are matched as substrings, so a case quotes only the words it is about.
struct expected_line {
    check_mark mark;
    const char *finding; // part of its text
    const char *fix;     // part of its fix; "" for none looked at
};

// A case is a change to the usual PC and the lines it must lead to. The order of the lines does
// not matter, and lines the check gives beyond these are ignored.
struct network_case {
    const char *name;
    std::function<void(network_answers *, network_question *)> change;
    std::vector<expected_line> lines;
};

// Each finding needs enough words to match only the line meant, as every line containing it must
// have the expected mark and fix. "port 52468 (TCP)" alone, for example, occurs in both the port's
// and the firewall's line.
const network_case network_cases[] = {
    {"usual_pc",
     [](network_answers *, network_question *) {},
     {{check_passed, "IPv4 address 192.168.1.20 on Wi-Fi (Intel(R) Wi-Fi 6 AX201 160MHz): type "
                     "this one into the phone's app", ""},
      {check_passed, "port 52468 (TCP) is free for the controller", ""},
      {check_passed, "the inbound firewall rule \"strumlight\" allows port 52468 (TCP) on the "
                     "Private network", ""}}},
    {"virtual_adapters_marked",
     [](network_answers *a, network_question *) {
         // Puts the real adapter amid the virtual ones, so that neither being first nor being last
         // can be what makes it pass.
         a->adapters = {wsl, virtualbox, wifi, vpn, docker};
     },
     {{check_warning, "172.20.16.1 on vEthernet (WSL) (Hyper-V Virtual Ethernet Adapter) looks "
                      "virtual (Hyper-V): a phone is unlikely to reach it", "not this one"},
      {check_warning, "192.168.56.1 on Ethernet 2 (VirtualBox Host-Only Ethernet Adapter) looks "
                      "virtual (VirtualBox)", "not this one"},
      {check_warning, "10.5.0.2 on NordLynx (NordLynx Tunnel) looks virtual (a tunnel)", ""},
      {check_warning, "172.17.0.1 on docker0 looks virtual (Docker)", ""},
      {check_passed, "192.168.1.20 on Wi-Fi", ""}}},
    {"two_real_adapters",
     [](network_answers *a, network_question *) { a->adapters = {ethernet, wifi}; },
     {{check_passed, "10.0.0.5 on Ethernet (Realtek PCIe GbE Family Controller): a phone on "
                     "this network types it into the app", ""},
      {check_passed, "192.168.1.20 on Wi-Fi", ""}}},
    {"no_usable_adapter",
     [](network_answers *a, network_question *) { a->adapters = {loopback, wsl}; },
     {{check_failed, "no network adapter that a phone is likely to reach: Android phones cannot "
                     "connect", "connect the PC to the network the phone is on"}}},
    {"no_address_from_a_router",
     [](network_answers *a, network_question *) { a->adapters = {no_router}; },
     {{check_warning, "169.254.12.7 on Ethernet (Intel(R) Ethernet Connection I219-V) is one the "
                      "PC gave itself", "connected to the phone's network"},
      {check_failed, "no network adapter that a phone is likely to reach", ""}}},
    {"adapters_unanswered",
     [](network_answers *a, network_question *) {
         // Unanswered and empty together: this must give a warning, not the failure that a known
         // list without a usable adapter gives.
         a->adapters_known = false;
         a->adapters.clear();
     },
     {{check_warning, "could not check the PC's network adapters", "ipconfig"}}},
    {"port_held_by_another_program",
     [](network_answers *a, network_question *) {
         // Process 777 is not game_pid, so the port counts as taken. The finding shows only the
         // file name, other.exe, from the full path.
         a->holders = {{52468, true, 777, L"C:\\Program Files\\Other\\other.exe"}};
     },
     {{check_failed, "port 52468 (TCP) is held by other.exe (process 777), so the controller "
                     "cannot listen on it",
       "close other.exe, or set another port under [strumlight] port= in segatools.ini, and the "
       "same in the phone's app"}}},
    {"port_held_by_a_process_windows_does_not_name",
     [](network_answers *a, network_question *) { a->holders = {{52468, true, 4, L""}}; },
     {{check_failed, "held by process 4, which the PC does not name to this check",
       "find process 4 in Task Manager's Details tab"}}},
    {"port_held_and_no_one_named",
     [](network_answers *a, network_question *) { a->holders = {{52468, true, 0, L""}}; },
     {{check_failed, "held by another program (the PC does not say which)",
       "close that program"}}},
    {"port_held_unnamed_while_the_game_serves_it",
     [](network_answers *a, network_question *q) {
         // Process ID 0 and no path leave nothing to compare with the game, as in the case before,
         // which fails.
         a->holders = {{52468, true, 0, L""}};
         // This flag alone turns that failure into a pass: the game is known to serve the port, so
         // the unnamed holder is taken to be its controller.
         q->game_serves_port = true;
     },
     {{check_passed, "port 52468 (TCP) is held, and the running game's controller serves it", ""}}},
    {"port_held_by_the_game",
     [](network_answers *a, network_question *) { a->holders = {game_holds}; },
     {{check_passed, "port 52468 (TCP) is held by the game (chusanApp.exe (process 4120)): its "
                     "controller listens there", ""}}},
    {"game_on_ipv4_and_another_on_ipv6",
     [](network_answers *a, network_question *) {
         // IPv4 and IPv6 sockets can hold the same port number separately, so one port may have
         // two holders. The game being one of them must not hide the other.
         a->holders = {game_holds, {52468, true, 900, L"C:\\x\\server.exe"}};
     },
     {{check_failed, "held by server.exe (process 900)", "close server.exe"}}},
    {"the_other_protocol_or_port_held",
     [](network_answers *a, network_question *) {
         // A holder counts only when port and protocol both match: the first entry has the port
         // but is UDP, the second is TCP but one port higher.
         a->holders = {{52468, false, 777, L"other.exe"}, {52469, true, 778, L"next.exe"}};
     },
     {{check_passed, "port 52468 (TCP) is free", ""}}},
    {"udp_mode_port_held",
     [](network_answers *a, network_question *q) {
         // Turns the question to UDP, so the UDP holder that the case before ignored now blocks
         // the port.
         q->tcp = false;
         a->holders = {{52468, false, 777, L"other.exe"}};
         // The rule has to change protocol too; with the TCP rule left in place the firewall line
         // would be a warning.
         a->rules = {rule_with([](network_rule *r) { r->protocol = network_udp; })};
     },
     {{check_failed, "port 52468 (UDP) is held by other.exe", ""},
      {check_passed, "allows port 52468 (UDP)", ""}}},
    {"holders_unanswered",
     [](network_answers *a, network_question *) { a->holders_known = false; },
     {{check_warning, "could not check whether port 52468 (TCP) is free", "Cannot bind to port"}}},
    {"public_network_without_a_rule",
     [](network_answers *a, network_question *) {
         // Both sets move to Public together. Were firewall_profiles left at Private, the firewall
         // would count as off for this network and no rule would be needed.
         a->active_profiles = a->firewall_profiles = network_profile_public;
         a->rules.clear();
     },
     {{check_warning, "no inbound firewall rule allows port 52468 (TCP) on the Public network "
                      "this PC is on, and on a Public network Windows blocks what no rule allows",
       "set it to Private (Settings, Network & Internet, the network's Properties) and allow "
       "the game when Windows asks; or add a rule as administrator: netsh advfirewall firewall "
       "add rule name=strumlight dir=in action=allow protocol=TCP localport=52468"}}},
    {"rule_for_private_only_on_a_public_network",
     [](network_answers *a, network_question *) {
         a->active_profiles = a->firewall_profiles = network_profile_public;
         // The rule fits in port, protocol and direction, but its Private bit does not overlap the
         // active Public one, so it opens nothing here.
         a->rules = {rule_with([](network_rule *r) { r->profiles = network_profile_private; })};
     },
     {{check_warning, "no inbound firewall rule allows port 52468 (TCP) on the Public network",
       "set it to Private"}}},
    {"private_network_without_a_rule",
     [](network_answers *a, network_question *) { a->rules.clear(); },
     {{check_warning, "no inbound firewall rule allows port 52468 (TCP) on the Private network",
       "allow the game when Windows asks at its start, or add a rule as administrator"}}},
    {"udp_mode_with_a_tcp_rule",
     [](network_answers *, network_question *q) { q->tcp = false; },
     {{check_warning, "no inbound firewall rule allows port 52468 (UDP)", "protocol=UDP"}}},
    {"rule_with_a_port_range",
     [](network_answers *a, network_question *) {
         // Only the range can match, 52000 <= 52468 <= 53000; the 80 and the space after the comma
         // check that the list is split and trimmed properly.
         a->rules = {rule_with([](network_rule *r) { r->local_ports = L"80, 52000-53000"; })};
     },
     {{check_passed, "the inbound firewall rule \"strumlight\" allows port 52468 (TCP)", ""}}},
    {"rule_with_a_range_beside_the_port",
     [](network_answers *a, network_question *) {
         // The range starts one above the port, so a lower bound off by one would show. RPC is a
         // word in place of a number and must not be taken for a match.
         a->rules = {rule_with([](network_rule *r) { r->local_ports = L"52469-53000,RPC"; })};
     },
     {{check_warning, "no inbound firewall rule allows port 52468 (TCP)", ""}}},
    {"rule_for_any_port_and_protocol",
     [](network_answers *a, network_question *) {
         // Ports and protocol are both left open, so the rule covers the port without naming it.
         a->rules = {rule_with([](network_rule *r) {
             r->local_ports = L"Any";
             r->protocol = network_any_protocol;
         })};
     },
     {{check_passed, "allows port 52468 (TCP)", ""}}},
    {"rule_disabled_or_outbound",
     [](network_answers *a, network_question *) {
         // Two rules that each differ from a fitting one by a single flag: if either flag were
         // ignored, that rule would open the port and the warning would be missing.
         a->rules = {rule_with([](network_rule *r) { r->enabled = false; }),
                     rule_with([](network_rule *r) { r->inbound = false; })};
     },
     {{check_warning, "no inbound firewall rule allows port 52468 (TCP)", ""}}},
    {"rule_for_the_games_program",
     [](network_answers *a, network_question *) {
         // No holder is listed, so the question has no game program and only the game's folder can
         // tie this path to the game. The letter case differs from game_folder on purpose, as
         // Windows paths ignore it.
         a->rules = {rule_with([](network_rule *r) {
             r->local_ports = L"*";
             r->program = L"c:\\games\\CHUSAN\\bin\\chusanApp.exe";
         })};
     },
     {{check_passed, "allows port 52468 (TCP)", ""}}},
    {"rule_for_another_program",
     [](network_answers *a, network_question *) {
         // The ports would fit, but the program lies outside the game's folder, so the rule does
         // nothing for the controller.
         a->rules = {rule_with([](network_rule *r) {
             r->local_ports = L"*";
             r->program = L"C:\\Program Files\\Other\\other.exe";
         })};
     },
     {{check_warning, "no inbound firewall rule allows port 52468 (TCP)", ""}}},
    {"blocking_rule_for_the_game",
     [](network_answers *a, network_question *) {
         // The third flag, false here, is allow, which makes this a blocking rule; it covers every
         // port and protocol, but for the game's program only.
         network_rule block = {L"chusanapp.exe", true, true, false, network_any_protocol, L"*",
                               network_profile_private | network_profile_public,
                               game_folder + L"\\chusanApp.exe"};
         // Added beside allow_port, not in its place: both rules now fit, and the block must win
         // over the allow, as it does in Windows Firewall.
         a->rules.push_back(block);
     },
     {{check_failed, "the inbound firewall rule \"chusanapp.exe\" blocks port 52468 (TCP) on the "
                     "Private network",
       "disable or delete that rule (wf.msc, Inbound Rules): Windows makes such a rule when its "
       "question at a program's first start is cancelled"}}},
    {"blocking_rule_on_another_profile",
     [](network_answers *a, network_question *) {
         // Identical to the allowing rule but for these two fields. The PC is on a Private network
         // only, so a block for Public must not count.
         a->rules.push_back(rule_with([](network_rule *r) {
             r->allow = false;
             r->profiles = network_profile_public;
         }));
     },
     {{check_passed, "allows port 52468 (TCP) on the Private network", ""}}},
    {"firewall_off",
     [](network_answers *a, network_question *) {
         // The PC is on Public while the firewall is on for Private only, so nothing filters this
         // network.
         a->active_profiles = network_profile_public;
         a->firewall_profiles = network_profile_private;
         // allow_port covers Public as well, so it is removed to leave the switched-off firewall
         // as the only reason for the pass.
         a->rules.clear();
     },
     {{check_passed, "the firewall is off for the Public network this PC is on", ""}}},
    {"two_networks_one_open",
     [](network_answers *a, network_question *) {
         // A PC on two networks at once has both bits set, and each profile is judged by itself:
         // the rule opens Private, yet Public still gets its warning.
         a->active_profiles = a->firewall_profiles =
             network_profile_private | network_profile_public;
         a->rules = {rule_with([](network_rule *r) { r->profiles = network_profile_private; })};
     },
     {{check_warning, "no inbound firewall rule allows port 52468 (TCP) on the Public network",
       ""}}},
    {"firewall_unanswered",
     [](network_answers *a, network_question *) {
         // As with the adapters, no rules and no answer is reported as "could not check", not as a
         // missing rule; the fix still offers the command that adds one.
         a->firewall_known = false;
         a->rules.clear();
     },
     {{check_warning, "could not check the firewall for port 52468 (TCP): the PC gave no answer",
       "netsh advfirewall firewall add rule"}}},
    {"no_profile_named",
     [](network_answers *a, network_question *) { a->active_profiles = 0; },
     {{check_warning, "could not check the firewall", ""}}},
};

class monitor_network_case : public ::testing::TestWithParam<network_case> {};

// Runs one case: the usual answers and question are built, the case changes them, the check turns
// them into lines, and each expected line is looked for among those.
TEST_P(monitor_network_case, gives_its_lines)
{
    const network_case &c = GetParam();
    network_answers answers = usual_pc();
    // Asks about TCP port 52468, with the game not known to serve it and its program still
    // unknown.
    network_question question = {52468, true, game_pid, false, game_folder, L""};
    c.change(&answers, &question);
    // Has to follow the change, which is what sets the holders. The game's program is copied from
    // the holder with the game's process ID, so the cases need not state it twice; without such a
    // holder it stays empty.
    for (const network_holder &holder : answers.holders) {
        if (holder.process_id == question.game_process_id)
            question.game_program = holder.program;
    }
    check_setup setup{};
    check_network_answers(&setup, question, answers);
    // Every line the check gave, joined for the failure messages, so that a failed case shows what
    // was said in place of the expected words.
    std::string all;
    for (const check_line &line : setup.lines)
        all += monitor_check_line_text(line) + "\n";
    for (const expected_line &expected : c.lines) {
        bool found = false;
        for (const check_line &line : setup.lines) {
            if (line.text.find(expected.finding) == std::string::npos)
                continue;
            // The loop goes on after a match: a second line with the same words but another mark
            // or fix fails the case too.
            found = true;
            EXPECT_EQ(line.mark, expected.mark) << all;
            // Searching for an empty text succeeds at position 0, so an expected fix of "" accepts
            // whatever fix the line has, even none.
            EXPECT_NE(line.fix.find(expected.fix), std::string::npos) << all;
        }
        // Without this, a finding that no line contains would pass unnoticed, since the checks
        // above run only on a match.
        EXPECT_TRUE(found) << expected.finding << "\n" << all;
    }
}

// The case's name becomes part of the test's name, so GoogleTest needs it unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(cases, monitor_network_case, ::testing::ValuesIn(network_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(monitor_network_query, names_this_process_as_the_holder_of_its_port)
{
    // A stream socket stands for TCP and a datagram socket for UDP, so both of the system's socket
    // tables are queried.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        bool tcp = type == SOCK_STREAM;
        uint16_t port;
        int held = hold_loopback_port(type, &port);
        // A negative descriptor means no port is held, and the test stops before asking about one.
        ASSERT_GE(held, 0);
        network_answers answers = monitor_network_query(port, tcp);
        ASSERT_TRUE(answers.holders_known);
        // Fatal on purpose: the next lines read holders[0], which an empty list does not have.
        ASSERT_EQ(answers.holders.size(), 1u) << tcp;
        EXPECT_EQ(answers.holders[0].process_id, (uint32_t)getpid());
        EXPECT_NE(answers.holders[0].program.find(L"test_monitor_network"), std::wstring::npos);
        EXPECT_TRUE(answers.adapters_known);
        // The native query leaves the firewall unanswered, the state that the firewall_unanswered
        // case above sets by hand.
        EXPECT_FALSE(answers.firewall_known);
        // The other protocol's socket of that number holds nothing of it.
        answers = monitor_network_query(port, !tcp);
        // Known and empty together show that the query was answered with "free", and did not
        // merely fail to find out.
        EXPECT_TRUE(answers.holders_known);
        EXPECT_TRUE(answers.holders.empty()) << tcp;
        // Kept open until both queries are done: closed sooner, the port would have no holder to
        // find.
        close(held);
    }
}

} // namespace
