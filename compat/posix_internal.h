/*
 * Helpers shared by the stand-in's own files; never used by the modules.
 */
#pragma once

#include <string>

// UTF-8 text of a wide string (wchar_t holds UTF-32 on Linux).
std::string compat_utf8(const wchar_t *text);

// A Windows path as a POSIX one: UTF-8, with '\' read as '/'.
std::string compat_posix_path(const wchar_t *path);

/*
 * What Windows reports for a failed POSIX call's errno, the one translation
 * of both halves of the stand-in: `system` is the code a kernel32 call
 * leaves for GetLastError, `socket` the one a Winsock call leaves for
 * WSAGetLastError. Windows keeps the two apart (ERROR_ACCESS_DENIED is 5,
 * WSAEACCES 10013), so each errno has both; one the other half never meets
 * is ERROR_INVALID_PARAMETER or WSAEINVAL, as an unknown errno is.
 */
struct windows_error {
    DWORD system;
    int socket;
};
windows_error compat_windows_error(int err);

/*
 * The calls a test may make fail (compat/test_hooks.h), after SQLite's
 * system-call table: every stand-in below asks compat_injected_failure
 * first, and when the answer is yes fails at once with the error given,
 * reported the way that call reports its errors, having done nothing.
 */
enum compat_call {
    call_CreateFileMappingA,
    call_MapViewOfFile,
    call_beginthreadex,
    call_WSAStartup,
    call_socket,
    call_bind,
    call_listen,
    call_setsockopt,
    call_accept,
    call_LoadLibraryExA,
    call_BCryptGenRandom,
    call_malloc,
    call_recv,
    call_sendto,
    call_CreateEventW,
    call_wfopen,
    call_GetModuleFileNameA,
    compat_call_count,
};
bool compat_injected_failure(compat_call call, int *error);

// Hands one debugger-output string to the session's reader, if one listens
// (compat/debug_socket_posix.cpp); never waits.
void compat_debug_socket_send(const char *text, size_t length);
