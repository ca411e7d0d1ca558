/*
 * Windows: the system's debug-output buffer, read as debug-output viewers do
 * (one reader per session) and the adapters' unicast IPv4 addresses.
 */
#include "tools/monitor/monitor_platform.h"

#include "tools/shared/dbwin_reader.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <cstring>
#include <thread>

static void read_debug_output(dbwin_reader reader, monitor_text_handler on_text)
{
    DWORD process_id;
    std::string text;
    while (dbwin_next(&reader, &process_id, &text))
        on_text((uint32_t)process_id, text);
}

bool monitor_watch_debug_output(monitor_text_handler on_text, std::string *error)
{
    dbwin_reader reader;
    if (!dbwin_open(&reader, error))
        return false;
    std::thread(read_debug_output, reader, on_text).detach();
    return true;
}

std::vector<std::string> monitor_network_addresses(void)
{
    std::vector<std::string> addresses;
    ULONG size = 16384;
    std::vector<unsigned char> buffer(size);
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG result;
    while ((result = GetAdaptersAddresses(AF_INET, flags, NULL,
                                          (IP_ADAPTER_ADDRESSES *)buffer.data(), &size)) ==
           ERROR_BUFFER_OVERFLOW)
        buffer.resize(size);
    if (result != NO_ERROR)
        return addresses;
    for (IP_ADAPTER_ADDRESSES *adapter = (IP_ADAPTER_ADDRESSES *)buffer.data();
         adapter != NULL; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp ||
            adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (IP_ADAPTER_UNICAST_ADDRESS *unicast = adapter->FirstUnicastAddress;
             unicast != NULL; unicast = unicast->Next) {
            char text[INET_ADDRSTRLEN];
            const sockaddr_in *address = (const sockaddr_in *)unicast->Address.lpSockaddr;
            if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)))
                addresses.push_back(text);
        }
    }
    return addresses;
}

bool monitor_started_by_double_click(void)
{
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

void monitor_open_in_browser(const std::string &url)
{
    ShellExecuteA(NULL, "open", url.c_str(), NULL, NULL, SW_SHOWNORMAL);
}

bool monitor_process_alive(uint32_t process_id)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
    if (process == NULL)
        return GetLastError() == ERROR_ACCESS_DENIED; // it runs, out of our reach
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

// The command line's bytes are in the PC's code page.
std::string monitor_working_folder(void)
{
    wchar_t folder[MAX_PATH * 4];
    DWORD length = GetCurrentDirectoryW(sizeof(folder) / sizeof(folder[0]), folder);
    if (length == 0 || length >= sizeof(folder) / sizeof(folder[0]))
        return ".";
    int size = WideCharToMultiByte(CP_UTF8, 0, folder, -1, NULL, 0, NULL, NULL);
    std::string text(size > 0 ? size : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, folder, -1, text.data(), size, NULL, NULL);
    text.resize(strlen(text.c_str()));
    return text;
}

std::wstring monitor_wide_path(const std::string &path)
{
    int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, NULL, 0);
    std::wstring wide(size > 0 ? size : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), size);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}
