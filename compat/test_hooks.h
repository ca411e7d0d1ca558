/*
 * The stand-in's hooks for tests, fuzzers and benchmarks: what lets them
 * drive and watch the Win32 calls that a module makes. The modules never
 * include this header; only native code that stands where Windows or the
 * user would does.
 */
#pragma once

#include "compat/win32.h"

extern "C" {

/* Debugger output goes to `hook` instead of standard error; null: back. */
void compat_set_debug_output_hook(void (*hook)(const char *utf8_text));

/*
 * A debug-output reader that holds the buffer but no longer reads, as a
 * hung viewer does on Windows: while stuck, each OutputDebugStringA/W waits
 * until the reader reads again (the call then goes on as usual), or gives up
 * after 10 s and the string is lost. How many calls wait right now.
 */
void compat_set_debug_reader_stuck(bool stuck);
unsigned compat_debug_strings_waiting(void);
/* The stuck reader takes `count` more strings, then is stuck again. */
void compat_let_debug_reader_read(unsigned count);

/*
 * Keys: a per-process table. GetAsyncKeyState(vk) returns what
 * compat_set_async_key_state last set for vk (0x8000 down, 0x0001 pressed
 * since the last query, 0 up). Each native module exports the setter, for
 * tests and the host tool that load the module.
 */
void compat_set_async_key_state(int vk, SHORT state);
/* How often GetAsyncKeyState(vk) was called, for tests of when keys are read. */
unsigned compat_async_key_queries(int vk);

/* The shared memory object name behind a mapping name, for tests to clean up. */
void compat_mapping_object_name(const char *mapping_name, char *out,
                                size_t size);

/*
 * LoadLibraryExA loads `posix_name` for the DLL `dll_name` (compared without
 * case) from now on, in place of what the table says; a null `posix_name`
 * stands for this program itself, whose exported functions GetProcAddress
 * then finds (a fuzzer's stand-ins for a library's calls, say).
 */
void compat_map_library(const char *dll_name, const char *posix_name);
/* Libraries that LoadLibraryExA loaded and FreeLibrary has not given back. */
unsigned compat_libraries_held(void);

/*
 * Simulated time, for fuzzers that must not wait on the clock. While a
 * sleep hook is set, Sleep calls it in place of waiting; a hook that moves
 * the clock on (compat_advance_time) makes every pause and time limit run
 * out at once and in order. GetTickCount counts real time as well, so it
 * never steps back. Null: Sleep waits again.
 */
void compat_set_sleep_hook(void (*hook)(DWORD milliseconds));
/* Moves GetTickCount on by `milliseconds`. */
void compat_advance_time(DWORD milliseconds);

/*
 * The performance counter's rate from now on, in counts per second (some
 * PCs count at the processor's clock rather than 10 MHz); set it before
 * anything reads the counter, as a PC has one rate for its whole run.
 */
void compat_set_performance_frequency(int64_t counts_per_second);

/*
 * Threads in turn, for fuzzers: while a starter is set, _beginthreadex hands
 * the new thread's body and argument to it in place of starting a thread,
 * and returns a handle that counts as ended (WaitForSingleObject returns at
 * once); the starter runs the body when it will, on a thread of its own
 * choosing. Null: real threads again.
 */
void compat_set_thread_starter(void (*starter)(unsigned(__stdcall *body)(void *),
                                               void *argument));

/*
 * The modules' recv reads from `source` in place of the socket: it returns
 * the bytes it put into `buffer` (at most `length`), 0 for a peer that
 * closed, or a negated Winsock error (-WSAETIMEDOUT for a receive timeout
 * that ran out), which WSAGetLastError then reports. For a fuzzer that
 * serves its input in the pieces it chooses on the receiver's own thread.
 * Null: sockets again.
 */
void compat_set_recv_source(int (*source)(SOCKET s, char *buffer, int length));

/*
 * The modules' sends take at most `most` bytes of each call from now on, as
 * a socket whose send buffer has little room left does: a stream sender
 * must send the rest itself. 0: as many as asked.
 */
void compat_set_send_limit(int most);

/*
 * Fault injection, after SQLite's system-call table: of the next calls of
 * the stand-in's `function` (its Windows name: "CreateFileMappingA",
 * "MapViewOfFile", "_beginthreadex", "WSAStartup", "socket", "bind",
 * "listen", "setsockopt", "accept", "recv", "sendto" (send too),
 * "LoadLibraryExA", "GetModuleFileNameA", "BCryptGenRandom", "CreateEventW",
 * "_wfopen", and the modules' "malloc"), the first `skip` work and the
 * `count` after them fail with `error`, doing nothing, reported as that call
 * reports its errors: GetLastError for the kernel32 calls, LoadLibraryExA
 * and GetModuleFileNameA, the result (an NTSTATUS) for BCryptGenRandom,
 * errno for _beginthreadex, _wfopen and malloc, the result for WSAStartup,
 * WSAGetLastError for the sockets. A new call for a function replaces what
 * was left of the last. False for a function that cannot be made to fail.
 */
bool compat_fail_calls(const char *function, unsigned skip, unsigned count,
                       int error);
/* Every call works again. */
void compat_clear_failures(void);
/* Calls of `function` that were made to fail since the last clear. */
unsigned compat_failed_calls(const char *function);

} // extern "C"
