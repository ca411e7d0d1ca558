/*
 * The network's answers on Windows: the adapters from GetAdaptersAddresses,
 * the port's holders from the TCP and UDP tables with their owners' pids,
 * and the firewall's profiles and rules through its COM policy object.
 *
 * IPHLPAPI.DLL is no DLL that Windows always takes from System32, so an
 * import of it would load a file of that name from beside the exe first
 * (a Downloads folder holds anything): it is loaded from System32 by hand.
 */
#include "tools/monitor/monitor_network.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netfw.h>

typedef ULONG(WINAPI *get_adapters_addresses)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES,
                                              PULONG);
typedef DWORD(WINAPI *get_extended_table)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);

// A Windows 7 without its 2011 loader update refuses the flag: there the
// DLL is named by its full path, its own folder searched first for what it
// needs.
static HMODULE load_from_system32(const wchar_t *name)
{
    HMODULE module = LoadLibraryExW(name, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    wchar_t path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (module != NULL || length == 0 || length + wcslen(name) + 2 > MAX_PATH)
        return module;
    wcscat(path, L"\\");
    wcscat(path, name);
    return LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
}

static HMODULE ip_helper(void)
{
    static HMODULE module = load_from_system32(L"iphlpapi.dll");
    return module;
}

template <typename call> static call ip_helper_call(const char *name)
{
    HMODULE module = ip_helper();
    return module == NULL ? NULL : (call)(void *)GetProcAddress(module, name);
}

static network_link link_of(DWORD type)
{
    switch (type) {
    case IF_TYPE_SOFTWARE_LOOPBACK:
        return network_link_loopback;
    case IF_TYPE_TUNNEL:
    case IF_TYPE_PPP:
    case IF_TYPE_PROP_VIRTUAL:
        return network_link_tunnel;
    default:
        return network_link_lan;
    }
}

static std::wstring text_or_empty(const wchar_t *text)
{
    return text == NULL ? L"" : text;
}

bool network_query_adapters(std::vector<network_adapter> *adapters)
{
    get_adapters_addresses get = ip_helper_call<get_adapters_addresses>("GetAdaptersAddresses");
    if (get == NULL)
        return false;
    ULONG size = 16384;
    std::vector<unsigned char> buffer(size);
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG result;
    while ((result = get(AF_INET, flags, NULL, (IP_ADAPTER_ADDRESSES *)buffer.data(), &size)) ==
           ERROR_BUFFER_OVERFLOW)
        buffer.resize(size);
    if (result == ERROR_NO_DATA)
        return true;
    if (result != NO_ERROR)
        return false;
    for (IP_ADAPTER_ADDRESSES *adapter = (IP_ADAPTER_ADDRESSES *)buffer.data();
         adapter != NULL; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp)
            continue;
        for (IP_ADAPTER_UNICAST_ADDRESS *unicast = adapter->FirstUnicastAddress;
             unicast != NULL; unicast = unicast->Next) {
            char text[INET_ADDRSTRLEN];
            const sockaddr_in *address = (const sockaddr_in *)unicast->Address.lpSockaddr;
            if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)))
                adapters->push_back({text_or_empty(adapter->FriendlyName),
                                     text_or_empty(adapter->Description),
                                     link_of(adapter->IfType), text});
        }
    }
    return true;
}

// The program's path, where Windows lets this user ask (not for the
// system's own services, nor for an elevated process from a plain one).
static std::wstring program_of(DWORD process_id)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == NULL)
        return L"";
    wchar_t path[MAX_PATH * 2];
    DWORD size = sizeof(path) / sizeof(path[0]);
    bool named = QueryFullProcessImageNameW(process, 0, path, &size) != 0;
    CloseHandle(process);
    return named ? std::wstring(path, size) : L"";
}

// One of the four tables (TCP listeners or UDP sockets, IPv4 or IPv6) into
// `table`; false when Windows gives none.
static bool read_table(bool tcp, ULONG family, std::vector<unsigned char> *table)
{
    get_extended_table get =
        ip_helper_call<get_extended_table>(tcp ? "GetExtendedTcpTable" : "GetExtendedUdpTable");
    if (get == NULL)
        return false;
    int kind = tcp ? (int)TCP_TABLE_OWNER_PID_LISTENER : (int)UDP_TABLE_OWNER_PID;
    DWORD size = 0, result;
    table->resize(1);
    while ((result = get(table->data(), &size, FALSE, family, kind, 0)) ==
           ERROR_INSUFFICIENT_BUFFER)
        table->resize(size);
    return result == NO_ERROR;
}

// The rows' local ports and owners; the four tables' rows differ in layout.
template <typename row_table>
static void add_rows(const std::vector<unsigned char> &bytes, uint16_t port, bool tcp,
                     std::vector<network_holder> *holders)
{
    const row_table *table = (const row_table *)bytes.data();
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (ntohs((u_short)table->table[i].dwLocalPort) != port)
            continue;
        DWORD owner = table->table[i].dwOwningPid;
        holders->push_back({port, tcp, (uint32_t)owner, program_of(owner)});
    }
}

bool network_query_holders(uint16_t port, bool tcp, std::vector<network_holder> *holders)
{
    std::vector<unsigned char> v4, v6;
    if (!read_table(tcp, AF_INET, &v4))
        return false;
    bool has_v6 = read_table(tcp, AF_INET6, &v6); // none where IPv6 is off
    if (tcp) {
        add_rows<MIB_TCPTABLE_OWNER_PID>(v4, port, tcp, holders);
        if (has_v6)
            add_rows<MIB_TCP6TABLE_OWNER_PID>(v6, port, tcp, holders);
    } else {
        add_rows<MIB_UDPTABLE_OWNER_PID>(v4, port, tcp, holders);
        if (has_v6)
            add_rows<MIB_UDP6TABLE_OWNER_PID>(v6, port, tcp, holders);
    }
    return true;
}

static std::wstring taken_text(BSTR text)
{
    std::wstring copy = text == NULL ? L"" : std::wstring(text, SysStringLen(text));
    SysFreeString(text);
    return copy;
}

// The rule's fields; false when Windows will not say one of those that
// decide whether it lets a phone in (and then no rule is judged: one rule
// left out could be the one that blocks).
static bool read_rule(INetFwRule *rule, network_rule *out)
{
    VARIANT_BOOL enabled;
    NET_FW_RULE_DIRECTION direction;
    NET_FW_ACTION action;
    long protocol, profiles;
    BSTR name = NULL, ports = NULL, program = NULL;
    if (FAILED(rule->get_Enabled(&enabled)) || FAILED(rule->get_Direction(&direction)) ||
        FAILED(rule->get_Action(&action)) || FAILED(rule->get_Protocol(&protocol)) ||
        FAILED(rule->get_Profiles(&profiles)))
        return false;
    out->enabled = enabled != VARIANT_FALSE;
    out->inbound = direction == NET_FW_RULE_DIR_IN;
    out->allow = action == NET_FW_ACTION_ALLOW;
    out->protocol = (int)protocol;
    out->profiles = (uint32_t)profiles;
    rule->get_Name(&name);
    rule->get_LocalPorts(&ports);
    rule->get_ApplicationName(&program);
    out->name = taken_text(name);
    out->local_ports = ports == NULL ? L"*" : taken_text(ports); // none set: every port
    out->program = taken_text(program);
    return true;
}

static bool read_rules(INetFwPolicy2 *policy, std::vector<network_rule> *rules)
{
    INetFwRules *list = NULL;
    IUnknown *items = NULL;
    IEnumVARIANT *walk = NULL;
    bool read = SUCCEEDED(policy->get_Rules(&list)) && SUCCEEDED(list->get__NewEnum(&items)) &&
                SUCCEEDED(items->QueryInterface(__uuidof(IEnumVARIANT), (void **)&walk));
    VARIANT item;
    VariantInit(&item);
    for (ULONG got; read && walk->Next(1, &item, &got) == S_OK && got == 1;) {
        INetFwRule *rule = NULL;
        network_rule fields{};
        read = item.vt == VT_DISPATCH && item.pdispVal != NULL &&
               SUCCEEDED(item.pdispVal->QueryInterface(__uuidof(INetFwRule), (void **)&rule)) &&
               read_rule(rule, &fields);
        // Only the rules that can let a phone in, or keep it out.
        if (read && fields.inbound && fields.enabled)
            rules->push_back(fields);
        if (rule != NULL)
            rule->Release();
        VariantClear(&item);
    }
    if (walk != NULL)
        walk->Release();
    if (items != NULL)
        items->Release();
    if (list != NULL)
        list->Release();
    return read;
}

static bool read_policy(INetFwPolicy2 *policy, network_answers *answers)
{
    long active;
    if (FAILED(policy->get_CurrentProfileTypes(&active)))
        return false;
    answers->active_profiles = (uint32_t)active;
    for (NET_FW_PROFILE_TYPE2 profile :
         {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
        VARIANT_BOOL on;
        if (!(active & profile))
            continue;
        if (FAILED(policy->get_FirewallEnabled(profile, &on)))
            return false;
        if (on != VARIANT_FALSE)
            answers->firewall_profiles |= (uint32_t)profile;
    }
    return read_rules(policy, &answers->rules);
}

bool network_query_firewall(network_answers *answers)
{
    HRESULT started = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    INetFwPolicy2 *policy = NULL;
    bool read = SUCCEEDED(CoCreateInstance(__uuidof(NetFwPolicy2), NULL, CLSCTX_INPROC_SERVER,
                                           __uuidof(INetFwPolicy2), (void **)&policy)) &&
                read_policy(policy, answers);
    if (policy != NULL)
        policy->Release();
    if (SUCCEEDED(started))
        CoUninitialize();
    return read;
}
