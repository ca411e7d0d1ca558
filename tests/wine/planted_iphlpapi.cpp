/*
 * A stranger's IPHLPAPI.DLL, as a Downloads folder may hold one beside
 * strumlight-monitor.exe: loaded, it leaves a file named planted-dll-loaded
 * beside itself, and its calls answer nothing. The Wine tests lay it beside
 * the monitor to show that the monitor takes the system's own.
 */
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    wchar_t path[MAX_PATH];
    DWORD end = GetModuleFileNameW(self, path, MAX_PATH);
    while (end > 0 && path[end - 1] != L'\\')
        --end;
    if (end + 20 > MAX_PATH)
        return TRUE;
    lstrcpyW(path + end, L"planted-dll-loaded");
    CloseHandle(CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    return TRUE;
}

// The calls the monitor has of the DLL, so that a program that imports
// them loads this one.
extern "C" ULONG WINAPI GetAdaptersAddresses(ULONG, ULONG, PVOID, PVOID, PULONG)
{
    return ERROR_NOT_SUPPORTED;
}

extern "C" DWORD WINAPI GetExtendedTcpTable(PVOID, PDWORD, BOOL, ULONG, int, ULONG)
{
    return ERROR_NOT_SUPPORTED;
}

extern "C" DWORD WINAPI GetExtendedUdpTable(PVOID, PDWORD, BOOL, ULONG, int, ULONG)
{
    return ERROR_NOT_SUPPORTED;
}
