/*
 * POSIX stand-ins for the Win32 and C-runtime calls the modules use, with the
 * Windows behaviour the modules rely on written next to each declaration.
 * Not an emulator: only what the modules and tools call is here. Include it
 * through compat/win32.h. What tests use to drive and watch these calls (keys,
 * debugger output, failures on demand) is in compat/test_hooks.h.
 */
#pragma once

// glibc declares dprintf(int, const char *, ...); the modules define their
// own dprintf(const char *, ...) with C linkage. Hide the libc declaration
// under another name in every translation unit that includes this header.
#define dprintf compat_libc_dprintf
#include <stdio.h>
#undef dprintf

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

// LLP64 on Windows: DWORD and HRESULT are 32 bits wide everywhere.
typedef int32_t HRESULT;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int32_t BOOL;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int16_t SHORT;
typedef void *HANDLE;
typedef const char *LPCSTR;
typedef const wchar_t *LPCWSTR;
typedef wchar_t *LPWSTR;
typedef void *LPVOID;
typedef DWORD EXECUTION_STATE;

#define TRUE 1
#define FALSE 0

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_FAIL ((HRESULT)0x80004005)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define __stdcall
#define __cdecl

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u

#define PAGE_READWRITE 0x04u
#define FILE_MAP_ALL_ACCESS 0xF001Fu
#define FILE_MAP_READ 0x0004u
#define ES_CONTINUOUS 0x80000000u
#define ES_DISPLAY_REQUIRED 0x00000002u

#define _TRUNCATE ((size_t)-1)

extern "C" {

/* Last error: per thread, set by the stand-ins on failure. */
DWORD GetLastError(void);
void SetLastError(DWORD code);

/*
 * Named mappings. Only page-file-backed mappings (file = INVALID_HANDLE_VALUE)
 * exist. "Local\NAME" becomes a POSIX shared memory object private to the
 * user and to the session named by STRUMLIGHT_SESSION (default "0"): two
 * processes of one user and session share it. Create-or-open, as on Windows;
 * nothing here ever unlinks it. NULL and GetLastError() on failure; a name
 * or session holding '/' names no object (ERROR_INVALID_PARAMETER). An
 * existing object that another user owns, or that others may open, is
 * refused with ERROR_ACCESS_DENIED and left as it is (both calls).
 */
HANDLE CreateFileMappingA(HANDLE file, void *security, DWORD protect,
                          DWORD size_high, DWORD size_low, LPCSTR name);
/*
 * Opens an existing mapping and never creates one: NULL and
 * ERROR_FILE_NOT_FOUND when none of that name exists. A handle opened with
 * FILE_MAP_READ gives only read-only views (FILE_MAP_ALL_ACCESS on it fails
 * with ERROR_ACCESS_DENIED).
 */
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
/*
 * A view of FILE_MAP_ALL_ACCESS (read and write) or FILE_MAP_READ (read
 * only: a write faults, as on Windows). A view that reaches past the
 * mapping's size fails with ERROR_ACCESS_DENIED.
 */
void *MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high,
                    DWORD offset_low, size_t length);
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags); /* no effect */

/*
 * ini files. Section and key names match case-insensitively; white space
 * around names and values and one pair of surrounding quotes are removed;
 * lines starting with ';' are comments; the first of two equal keys, and the
 * first of two equal sections, wins. A missing file, section or key, or a
 * key line without '=', gives the default; an empty value ("key=") gives the
 * default integer but an empty string. The last error is ERROR_FILE_NOT_FOUND
 * when the file cannot be read and ERROR_SUCCESS otherwise, as Wine answers;
 * Windows gives ERROR_FILE_NOT_FOUND for a missing section or key too. Integers take
 * an optional sign, then "0x" hex, "0o" octal, "0b" binary or decimal, stop
 * at the first other character and wrap modulo 2^32. A path without a folder
 * is looked up in the Windows folder on Windows, so it gives the default here
 * too. '\' in paths reads as '/'.
 */
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT default_value,
                           LPCWSTR path);
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key,
                               LPCWSTR default_value, LPWSTR out, DWORD size,
                               LPCWSTR path);

/*
 * Debugger output: each call is one write(2) of the text, unchanged (wide
 * text as UTF-8), so lines of different threads never interleave, and, when
 * a reader of the session listens (compat/debug_socket_posix.h), one
 * datagram to it that never waits. With a hook set (compat/test_hooks.h),
 * the text goes to the hook instead. A test can make the calls wait as
 * Windows' do for a reader that stopped reading (compat/test_hooks.h).
 */
void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);

/* Keys: what a test set through compat/test_hooks.h; all up at the start. */
SHORT GetAsyncKeyState(int vk);

/*
 * Threads. A thread handle is waitable and closed with CloseHandle.
 * WaitForSingleObject also waits for an event.
 */
uintptr_t _beginthreadex(void *security, unsigned stack_size,
                         unsigned(__stdcall *start)(void *), void *arg,
                         unsigned init_flags, unsigned *thread_id);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
void Sleep(DWORD milliseconds);
/*
 * Events: unnamed and manual-reset only, the kind the modules make (a name,
 * or auto-reset, fails with ERROR_INVALID_PARAMETER). Once set, an event
 * stays set: every wait for it returns WAIT_OBJECT_0 at once. Closed with
 * CloseHandle, after the last wait for it.
 */
HANDLE CreateEventW(void *security, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
/* Milliseconds since an arbitrary start, on a clock that never steps back;
 * it wraps after 49.7 days, so only differences of two readings count. */
DWORD GetTickCount(void);
/* The performance counter: a monotonic count at QueryPerformanceFrequency
 * counts a second (here 10 MHz, as on current Windows, unless a test sets
 * another through compat/test_hooks.h); both always succeed on Windows XP
 * and later. */
typedef union {
    int64_t QuadPart;
} LARGE_INTEGER;
BOOL QueryPerformanceCounter(LARGE_INTEGER *count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);
/* The wall clock, in 100 ns units since 1601-01-01 UTC. */
typedef struct {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;
void GetSystemTimeAsFileTime(FILETIME *time);
DWORD GetCurrentProcessId(void);

/* Critical sections are recursive, as on Windows. */
typedef struct {
    pthread_mutex_t mutex;
} CRITICAL_SECTION;
void InitializeCriticalSection(CRITICAL_SECTION *cs);
void EnterCriticalSection(CRITICAL_SECTION *cs);
void LeaveCriticalSection(CRITICAL_SECTION *cs);
void DeleteCriticalSection(CRITICAL_SECTION *cs);

/*
 * Condition variables, used with a critical section entered once. A
 * zero-filled one is ready to use, as CONDITION_VARIABLE_INIT is on Windows.
 * SleepConditionVariableCS returns FALSE with ERROR_TIMEOUT when the time
 * ran out.
 */
typedef struct {
    pthread_cond_t cond;
} CONDITION_VARIABLE;
#define ERROR_TIMEOUT 1460u
void InitializeConditionVariable(CONDITION_VARIABLE *cv);
BOOL SleepConditionVariableCS(CONDITION_VARIABLE *cv, CRITICAL_SECTION *cs,
                              DWORD milliseconds);
void WakeConditionVariable(CONDITION_VARIABLE *cv);
void WakeAllConditionVariable(CONDITION_VARIABLE *cv);

/*
 * The C runtime's bounded formatting: writes at most `count` characters (or
 * as many as fit, with _TRUNCATE) and a terminator; returns the length, or
 * -1 when the text was cut.
 */
int _vsnprintf_s(char *buffer, size_t size, size_t count, const char *format,
                 va_list args);
int _vsnwprintf_s(wchar_t *buffer, size_t size, size_t count,
                  const wchar_t *format, va_list args);

/*
 * fopen with a wide path ('\' read as '/') and a wide mode. A text-mode
 * write ("w" or "a", no 'b', no '+') turns each "\n" into "\r\n", as the
 * Windows runtime does; text-mode reads hand the bytes back unchanged (the
 * modules' readers skip the '\r' as white space).
 */
FILE *_wfopen(const wchar_t *path, const wchar_t *mode);

/*
 * Renames a file. With MOVEFILE_REPLACE_EXISTING an existing target file is
 * replaced in the same step; that is the only flag the modules pass (others
 * fail with ERROR_INVALID_PARAMETER). FALSE and GetLastError() on failure.
 */
#define MOVEFILE_REPLACE_EXISTING 0x1u
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);

// Removes a file. FALSE and GetLastError() on failure.
BOOL DeleteFileW(LPCWSTR name);

/*
 * The full path of `name`, made without looking at the file system: a
 * relative name is joined to the current directory, "." and ".." are
 * resolved, and '\' reads as '/' (the result uses '/'; a name that starts
 * with either is from the root). Returns the length without the terminator;
 * when `size` is too small, the size needed with it, `out` untouched; 0 and
 * GetLastError() when the current directory cannot be had. `file_part`, if
 * given, points at the last name in `out`, or is NULL when `out` ends in '/'.
 */
DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR out, LPWSTR *file_part);

/*
 * The system's random source (bcrypt.dll), over getrandom(2). Only the
 * system-preferred generator, the one use the modules make: no algorithm
 * handle and BCRYPT_USE_SYSTEM_PREFERRED_RNG, else
 * STATUS_INVALID_HANDLE or STATUS_INVALID_PARAMETER, as on Windows. Fills all
 * `size` bytes and returns STATUS_SUCCESS (0); STATUS_UNSUCCESSFUL when the
 * kernel's source fails.
 */
typedef int32_t NTSTATUS;
typedef uint32_t ULONG;
typedef unsigned char UCHAR;
typedef UCHAR *PUCHAR;
typedef void *BCRYPT_ALG_HANDLE;
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u
#define BCRYPT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size,
                         ULONG flags);

/*
 * Libraries, over dlopen. A module handle is dlopen's handle for the object
 * (glibc's link map); FreeLibrary gives it back to dlclose. Two ways to load:
 * - flags 0 and a bare DLL name: the dynamic loader's search, for the
 *   shared object that plays the DLL here (libimobiledevice-1.0.dll is
 *   Debian's libimobiledevice-1.0.so.6; a name not in the table is used as
 *   it is);
 * - LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR, with or without
 *   LOAD_LIBRARY_SEARCH_SYSTEM32, and a full path: that file and no other
 *   (here a link to the system's library under the DLL's name), and only if
 *   the DLLs of the table that its Windows build imports stand in the same
 *   folder (the system's own come from System32, here the loader's search).
 *   A relative path fails with ERROR_INVALID_PARAMETER, as on Windows.
 * A DLL that compat_map_library (test_hooks.h) gave to this program loads
 * this program either way. Other flags fail with ERROR_INVALID_PARAMETER;
 * NULL with ERROR_MOD_NOT_FOUND when nothing loads.
 */
typedef void *HMODULE;
typedef intptr_t (*FARPROC)(void);
typedef char *LPSTR;
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define MAX_PATH 260
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x100u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x800u
HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags);
/* Gives back what LoadLibraryExA loaded; FALSE with ERROR_INVALID_HANDLE. */
BOOL FreeLibrary(HMODULE module);
/*
 * A file's attributes; only whether it is there and whether it is a folder
 * are used: INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND when it is not
 * there. The wide path reads '\' as '/'.
 */
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u
DWORD GetFileAttributesA(LPCSTR path);
DWORD GetFileAttributesW(LPCWSTR path);
/* The exported function `name`; NULL with ERROR_PROC_NOT_FOUND. */
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
/*
 * The module that holds an address: only GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
 * (with or without ..._UNCHANGED_REFCOUNT, the same here: the handle is not
 * counted). FALSE with ERROR_MOD_NOT_FOUND outside every module.
 */
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4u
BOOL GetModuleHandleExA(DWORD flags, LPCSTR address, HMODULE *module);
/*
 * The module's full file path, however it was opened (the program's own
 * for the main program), cut to
 * size - 1 characters and terminated. Returns the length; when cut, size,
 * with ERROR_INSUFFICIENT_BUFFER, as on Windows.
 */
DWORD GetModuleFileNameA(HMODULE module, LPSTR out, DWORD size);

/* Prints "Assertion failed: <expression>, file <path>, line <n>" and aborts. */
[[noreturn]] void _assert(const char *expression, const char *file,
                          unsigned line);

/*
 * localtime as the Windows runtime has it: the result lives in a struct tm
 * of the calling thread, so several threads may stamp log lines at once.
 * Defined here in place of glibc's, whose one struct tm all threads share,
 * and so for the whole process: every native program that links the
 * stand-in, tests and tools included, gets this localtime, not glibc's.
 */
struct tm *localtime(const time_t *time) noexcept;

/*
 * malloc, which tests can make fail as an exhausted heap does: NULL and
 * errno ENOMEM. Module units call it under the name malloc (below).
 */
void *compat_malloc(size_t size);

} // extern "C"

// The module units' allocations, as their Winsock calls (see the end of
// compat/winsock_posix.h for which units and why only those).
#ifdef STRUMLIGHT_WINSOCK_NAMES
#define malloc compat_malloc
#endif

#include "compat/winsock_posix.h"
