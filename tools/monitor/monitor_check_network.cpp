/*
 * The network checks: which of the PC's addresses a phone should be given,
 * whether the controller's port is free (or held by the game itself), and
 * whether the firewall lets a phone in. The PC's answers come in one piece
 * (monitor_network.h); everything here only judges them.
 */
#include "tools/monitor/monitor_check.h"
#include "tools/monitor/monitor_check_live.h"
#include "tools/monitor/monitor_network.h"

#include "common/settings.h"

// Words of virtual adapters' names and drivers, each with the word shown.
static const struct {
    // Each word must be written in lower case, since it is searched for in lower-cased text. The
    // first entry that matches gives the shown word, so the broad "virtual" stands last: "Hyper-V
    // Virtual Ethernet Adapter" is shown as Hyper-V.
    const wchar_t *word;
    const char *shown;
} virtual_words[] = {
    {L"hyper-v", "Hyper-V"},       {L"vethernet", "Hyper-V"},   {L"wsl", "WSL"},
    {L"virtualbox", "VirtualBox"}, {L"vmware", "VMware"},       {L"vpn", "VPN"},
    {L"tap-windows", "VPN"},       {L"wireguard", "VPN"},       {L"tailscale", "VPN"},
    {L"zerotier", "VPN"},          {L"hamachi", "VPN"},         {L"docker", "Docker"},
    {L"bluetooth", "Bluetooth"},   {L"loopback", "loopback"},   {L"virtual", "virtual"},
};

// Linux's names of virtual links, which say it in their first letters.
static const struct {
    // Compared only with the start of the lower-cased name, never with the description, so that
    // short entries such as "tun" or "wg" do not match in the middle of a word.
    const wchar_t *prefix;
    const char *shown;
} virtual_prefixes[] = {
    {L"docker", "Docker"}, {L"veth", "Docker"},   {L"br-", "Docker"}, {L"virbr", "virtual"},
    {L"vboxnet", "VirtualBox"}, {L"vmnet", "VMware"}, {L"tun", "VPN"}, {L"tap", "VPN"},
    {L"wg", "VPN"}, {L"zt", "VPN"},
};

// The tests run from the most telling to the most general and the first hit decides *why. When the
// result is false, *why is left as it was.
bool network_adapter_looks_virtual(const network_adapter &adapter, std::string *why)
{
    // The address test catches a loopback address on an adapter whose link type does not say
    // loopback. rfind with position 0 looks at the start of the text only.
    if (adapter.link == network_link_loopback || adapter.ipv4.rfind("127.", 0) == 0) {
        *why = "loopback";
        return true;
    }
    std::wstring name = check_lower(adapter.name);
    // The blank between the two keeps a word from being found across the end of the name and the
    // start of the description. "vEthernet (WSL)" gives Hyper-V, as "vethernet" comes before "wsl"
    // in the table.
    std::wstring words = name + L" " + check_lower(adapter.description);
    for (const auto &word : virtual_words) {
        if (words.find(word.word) != std::wstring::npos) {
            *why = word.shown;
            return true;
        }
    }
    for (const auto &prefix : virtual_prefixes) {
        if (name.rfind(prefix.prefix, 0) == 0) {
            *why = prefix.shown;
            return true;
        }
    }
    // Asked last, so that a tunnel with a known name is reported as VPN or the like and only a
    // nameless one as "a tunnel".
    if (adapter.link == network_link_tunnel) {
        *why = "a tunnel";
        return true;
    }
    return false;
}

// Windows gives itself such an address when no router answered.
static bool self_assigned(const network_adapter &adapter)
{
    return adapter.ipv4.rfind("169.254.", 0) == 0;
}

static std::string adapter_text(const network_adapter &adapter)
{
    std::string text = "IPv4 address " + adapter.ipv4 + " on " + check_shown(adapter.name);
    if (!adapter.description.empty() && adapter.description != adapter.name)
        text += " (" + check_shown(adapter.description) + ")";
    return text;
}

// Writes one line for each adapter whose link is not loopback, and a failure when none is likely.
// Virtual and self-assigned adapters are reported as they come; the likely ones wait until their
// number is known.
static void judge_adapters(check_setup *setup, const network_answers &answers)
{
    // No answer is kept apart from an empty list: without an answer there is only a warning, while
    // a known list without a likely adapter goes on to the failure at the end.
    if (!answers.adapters_known) {
        check_warn(setup, "could not check the PC's network adapters: the PC gave no answer",
                   "find the PC's address by hand (Windows: ipconfig in a command prompt) and "
                   "type it into the phone's app");
        return;
    }
    // Points into answers.adapters, which stays unchanged for the whole call, so the pointers
    // remain valid.
    std::vector<const network_adapter *> likely;
    for (const network_adapter &adapter : answers.adapters) {
        std::string why;
        if (adapter.link == network_link_loopback)
            continue; // every PC has one, and no phone ever reaches it
        if (network_adapter_looks_virtual(adapter, &why)) {
            check_warn(setup,
                       adapter_text(adapter) + " looks virtual (" + why +
                           "): a phone is unlikely to reach it",
                       "type an address marked passed into the phone's app, not this one");
        } else if (self_assigned(adapter)) {
            check_warn(setup,
                       adapter_text(adapter) +
                           " is one the PC gave itself, as no router answered: a phone is "
                           "unlikely to reach it",
                       "check that the PC is connected to the phone's network");
        } else {
            likely.push_back(&adapter);
        }
    }
    // With exactly one likely adapter the player can be told to type that address. With two or
    // more the choice depends on which network the phone is on, so the wording changes for all of
    // them.
    for (const network_adapter *adapter : likely)
        check_pass(setup, adapter_text(*adapter) + (likely.size() == 1
                                                        ? ": type this one into the phone's app"
                                                        : ": a phone on this network types it"
                                                          " into the app"));
    if (likely.empty())
        check_fail(setup,
                   "no network adapter that a phone is likely to reach: Android phones cannot "
                   "connect (iPhones over USB need none)",
                   "connect the PC to the network the phone is on (Wi-Fi or cable), or let the "
                   "phone share its hotspot with the PC");
}

static std::string port_text(const network_question &question)
{
    return "port " + std::to_string(question.port) + " (" + (question.tcp ? "TCP" : "UDP") + ")";
}

// The file's name alone: a path says more than a player needs.
static std::string program_name(const std::wstring &program)
{
    // Takes either separator. "C:\game\app.exe" gives "app.exe", and text without a separator is
    // shown whole.
    size_t slash = program.find_last_of(L"\\/");
    return check_shown(slash == std::wstring::npos ? program : program.substr(slash + 1));
}

// A program that is known by name is shown with its process number if there is one, a bare number
// comes next, and number 0 without a name means that the holder is unknown.
static std::string holder_text(const network_holder &holder)
{
    std::string process = "process " + std::to_string(holder.process_id);
    if (!holder.program.empty())
        return program_name(holder.program) +
               (holder.process_id != 0 ? " (" + process + ")" : "");
    if (holder.process_id != 0)
        return process + ", which the PC does not name to this check";
    return "another program (the PC does not say which)";
}

// Writes exactly one line: a warning without an answer, a failure for the first holder that is not
// the game, or else a pass, worded by whether the game holds the port.
static void judge_port(check_setup *setup, const network_question &question,
                       const network_answers &answers)
{
    std::string port = port_text(question);
    std::string other_port =
        "set another port under [strumlight] port= in segatools.ini, and the same in the "
        "phone's app";
    if (!answers.holders_known) {
        check_warn(setup, "could not check whether " + port + " is free: the PC gave no answer",
                   "if the log says \"Cannot bind to port\", close the program that holds it, "
                   "or " + other_port);
        return;
    }
    // Finding the game does not end the search, because a later entry may be another program on
    // the same port, and that one must still give the failure.
    const network_holder *game = NULL;
    for (const network_holder &holder : answers.holders) {
        // TCP and UDP ports are separate, so a holder of the same number under the other protocol
        // does not stand in the way.
        if (holder.port != question.port || holder.tcp != question.tcp)
            continue;
        // Wine, for one, names no owner: the running controller that
        // serves this very port is then taken for the holder.
        if ((question.game_process_id != 0 && holder.process_id == question.game_process_id) ||
            (holder.process_id == 0 && question.game_serves_port)) {
            game = &holder;
            continue;
        }
        // Three wordings, by what is known of the holder: only a process number leads to Task
        // Manager, a program is named, and with neither the text says "that program".
        std::string fix = holder.program.empty() && holder.process_id != 0
                              ? "find process " + std::to_string(holder.process_id) +
                                    " in Task Manager's Details tab and close it, or " +
                                    other_port
                              : "close " +
                                    (holder.program.empty() ? std::string("that program")
                                                            : program_name(holder.program)) +
                                    ", or " + other_port;
        check_fail(setup,
                   port + " is held by " + holder_text(holder) +
                       ", so the controller cannot listen on it",
                   fix);
        return;
    }
    // Number 0 can get here only through game_serves_port, so there is no program or process to
    // name in the line.
    if (game != NULL && game->process_id == 0)
        check_pass(setup, port + " is held, and the running game's controller serves it (the PC "
                                 "names no program)");
    else if (game != NULL)
        check_pass(setup, port + " is held by the game (" + holder_text(*game) +
                              "): its controller listens there");
    else
        check_pass(setup, port + " is free for the controller");
}

static const struct {
    network_profile profile;
    const char *name;
} profile_names[] = {
    {network_profile_domain, "Domain"},
    {network_profile_private, "Private"},
    {network_profile_public, "Public"},
};

// Joins the names of the set bits: Domain with Public gives "Domain and Public networks", Private
// alone "Private network". The mask must not be 0, which would leave only the last word; the
// callers test theirs first.
static std::string profiles_text(uint32_t profiles)
{
    std::string text;
    for (const auto &profile : profile_names) {
        if (profiles & profile.profile)
            text += (text.empty() ? "" : " and ") + std::string(profile.name);
    }
    return text + (text.find(" and ") == std::string::npos ? " network" : " networks");
}

// Whether "52468", "52000-53000,6000", "*" or "Any" takes the port; a
// keyword such as "RPC" takes none of ours.
static bool ports_include(const std::wstring &ports, uint16_t port)
{
    // Goes through the items between commas until one takes the port. For 52468, the item
    // "52000-53000" gives low 52000 and high 53000 and matches, while "6000" gives 6000 for both
    // and does not.
    size_t start = 0;
    for (;;) {
        size_t comma = ports.find(L',', start);
        // For the last item comma is npos, and the very large count that results is cut by substr
        // at the end of the text.
        std::wstring item = check_trimmed(ports.substr(start, comma - start));
        // An empty text has one empty item and so takes every port: a rule without a port list is
        // not limited to certain ports.
        if (item == L"*" || check_lower(item) == L"any" || item.empty())
            return true;
        wchar_t *end;
        unsigned long low = wcstoul(item.c_str(), &end, 10), high = low;
        // The second call moves `end` on past the upper number, so the test below covers the end
        // of a range as well as that of a single port.
        if (*end == L'-')
            high = wcstoul(end + 1, &end, 10);
        // If no digit was read, `end` still stands at the start of the item, which rules out
        // keywords. Text left over after the number rules the item out too.
        if (end != item.c_str() && *end == L'\0' && low <= port && port <= high)
            return true;
        if (comma == std::wstring::npos)
            return false;
        start = comma + 1;
    }
}

// Separators and letter case as Windows ignores them.
static std::wstring path_key(const std::wstring &path)
{
    std::wstring key = check_lower(path);
    for (wchar_t &c : key)
        c = c == L'/' ? L'\\' : c;
    return key;
}

// Whether a rule's program is the game's: the program that holds the port
// for the game, or any program within the game's folder.
static bool game_program(const network_question &question, const std::wstring &program)
{
    // The added backslash makes the match end at a folder's border: for the folder "C:\game", the
    // program "C:\game2\app.exe" does not count as inside.
    std::wstring key = path_key(program), folder = path_key(question.game_folder) + L"\\";
    return (!question.game_program.empty() && key == path_key(question.game_program)) ||
           key.rfind(folder, 0) == 0;
}

// Tells only whether the rule concerns this port and program. Whether it allows or blocks, and on
// which profiles, is left to judge_firewall. A rule without a program holds for all programs.
static bool rule_takes(const network_rule &rule, const network_question &question)
{
    int protocol = question.tcp ? network_tcp : network_udp;
    return rule.enabled && rule.inbound &&
           (rule.protocol == network_any_protocol || rule.protocol == protocol) &&
           ports_include(rule.local_ports, question.port) &&
           (rule.program.empty() || game_program(question, rule.program));
}

// Works on bit masks of network profiles: those that are active and have the firewall on must each
// be opened by some rule. One line is written in every case.
static void judge_firewall(check_setup *setup, const network_question &question,
                           const network_answers &answers)
{
    std::string port = port_text(question);
    std::string by_hand = std::string("as administrator: netsh advfirewall firewall add rule "
                                      "name=strumlight dir=in action=allow protocol=") +
                          (question.tcp ? "TCP" : "UDP") +
                          " localport=" + std::to_string(question.port);
    // Without an active profile the mask below would be 0 and the firewall would be reported as
    // off, so this counts as no answer.
    if (!answers.firewall_known || answers.active_profiles == 0) {
        check_warn(setup,
                   "could not check the firewall for " + port + ": the PC gave no answer",
                   "check that an inbound rule allows it (wf.msc, Inbound Rules), or add one " +
                       by_hand);
        return;
    }
    // Only profiles that are both in use and filtered matter. With Private and Public active and
    // the firewall on for Public alone, just Public remains.
    uint32_t guarded = answers.active_profiles & answers.firewall_profiles;
    std::string network = profiles_text(answers.active_profiles);
    if (guarded == 0) {
        check_pass(setup, "the firewall is off for the " + network + " this PC is on");
        return;
    }
    uint32_t open = 0;
    std::string allowing;
    for (const network_rule &rule : answers.rules) {
        if (!rule_takes(rule, question) || !(rule.profiles & guarded))
            continue;
        // A blocking rule decides at once, even after allowing rules were seen, because in
        // Windows' firewall a block wins over an allow whatever their order.
        if (!rule.allow) {
            check_fail(setup,
                       "the inbound firewall rule \"" + check_shown(rule.name) + "\" blocks " +
                           port + " on the " + profiles_text(rule.profiles & guarded),
                       "disable or delete that rule (wf.msc, Inbound Rules)" +
                           std::string(rule.program.empty()
                                           ? ""
                                           : ": Windows makes such a rule when its question "
                                             "at a program's first start is cancelled"));
            return;
        }
        // Several rules may open the profiles between them, one Private and another Public. The
        // line shown later names just the first of them.
        open |= rule.profiles & guarded;
        if (allowing.empty())
            allowing = check_shown(rule.name);
    }
    // What no rule has opened. With Private and Public guarded and a rule for Private only, Public
    // is left and the warning names it; a pass needs 0 here.
    uint32_t shut = guarded & ~open;
    if (shut == 0) {
        check_pass(setup, "the inbound firewall rule \"" + allowing + "\" allows " + port +
                              " on the " + profiles_text(guarded) + " this PC is on");
        return;
    }
    // Public gets advice of its own, since changing a home network to Private comes before
    // allowing the game there.
    bool public_network = (shut & network_profile_public) != 0;
    check_warn(setup,
               "no inbound firewall rule allows " + port + " on the " + profiles_text(shut) +
                   " this PC is on" +
                   (public_network ? ", and on a Public network Windows blocks what no rule "
                                     "allows"
                                   : ""),
               (public_network ? "if this is your home network, set it to Private (Settings, "
                                 "Network & Internet, the network's Properties) and allow the "
                                 "game when Windows asks; or add a rule "
                               : "allow the game when Windows asks at its start, or add a "
                                 "rule ") +
                   by_hand);
}

// Asks the PC nothing: the lines follow from the question and the answers alone. They come in the
// order adapters, port, firewall.
void check_network_answers(check_setup *setup, const network_question &question,
                           const network_answers &answers)
{
    judge_adapters(setup, answers);
    judge_port(setup, question, answers);
    judge_firewall(setup, question, answers);
}

/*
 * When the PC will not list the port's holders, binding it as the
 * controller does still tells whether someone holds it, though not who.
 */
static void try_the_port(uint16_t port, bool tcp, network_answers *answers)
{
    // Winsock has to be started before the socket is made. If either fails, holders_known stays
    // false and judge_port warns that it could not check.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return;
    SOCKET s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp ? IPPROTO_TCP : IPPROTO_UDP);
    if (s != INVALID_SOCKET) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // A TCP port counts as free only when listening on it works too; UDP has no such step.
        bool bound = bind(s, (const sockaddr *)&address, sizeof(address)) == 0 &&
                     (!tcp || listen(s, 1) == 0);
        // Read right after the failing call, before another socket call can replace the error.
        int error = bound ? 0 : WSAGetLastError();
        // Only success and "address in use" answer the question. Any other error says nothing
        // about a holder, so holders_known is left false.
        if (bound || error == WSAEADDRINUSE) {
            answers->holders_known = true;
            // Process 0 without a program stands for an unknown holder. judge_port takes it for
            // the game when the running controller serves this port, and for another program
            // otherwise.
            if (!bound)
                answers->holders.push_back({port, tcp, 0, L""});
        }
        // Closed on both outcomes, so that the trial does not itself keep the port from the
        // controller.
        closesocket(s);
    }
    // Winsock stays started for the process's life, as for its web server.
}

// Each part has its own known flag, so one question left unanswered does not spoil the others. The
// trial bind runs only when the list of holders could not be had.
network_answers monitor_network_query(uint16_t port, bool tcp)
{
    network_answers answers;
    answers.adapters_known = network_query_adapters(&answers.adapters);
    answers.holders_known = network_query_holders(port, tcp, &answers.holders);
    if (!answers.holders_known)
        try_the_port(port, tcp, &answers);
    answers.firewall_known = network_query_firewall(&answers);
    return answers;
}

std::vector<std::string> monitor_network_addresses(void)
{
    std::vector<network_adapter> adapters;
    std::vector<std::string> addresses;
    network_query_adapters(&adapters);
    for (const network_adapter &adapter : adapters) {
        // Less strict than judge_adapters: virtual and self-assigned addresses stay in the list
        // and only loopback is dropped.
        if (adapter.link != network_link_loopback)
            addresses.push_back(adapter.ipv4);
    }
    return addresses;
}

void check_network(check_setup *setup)
{
    int tcp, port;
    char warning[setting_warning_size];
    // A value out of range is the range check's line; this one uses what
    // the controller will.
    setting_read(setting_tcp, setup->ini_path.c_str(), &tcp, warning, sizeof(warning));
    setting_read(setting_port, setup->ini_path.c_str(), &port, warning, sizeof(warning));
    status_header_fields game;
    // The header is used only when the controller runs. Otherwise the question carries process 0
    // and says that no game serves the port.
    bool running = check_find_controller(&game) == controller_running;
    // The game serves the port only if both the number and the protocol agree: a controller
    // running in UDP mode on the same number does not count when the settings ask for TCP.
    network_question question = {(uint16_t)port, setting_serves_tcp(tcp),
                                 running ? game.process_id : 0,
                                 running && game.port == port &&
                                     (game.mode == status_mode_tcp) == setting_serves_tcp(tcp),
                                 setup->folder, L""};
    network_answers answers = monitor_network_query(question.port, question.tcp);
    // The game's program is known only once the holders are, so it is filled in after the query.
    // It lets a firewall rule for that program count even when the program lies outside the game's
    // folder.
    for (const network_holder &holder : answers.holders) {
        if (holder.process_id != 0 && holder.process_id == question.game_process_id)
            question.game_program = holder.program;
    }
    check_network_answers(setup, question, answers);
}
