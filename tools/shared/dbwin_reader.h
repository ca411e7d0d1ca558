/*
 * The system's debug-output buffer, read as debug-output viewers do: the
 * DBWIN_BUFFER mapping with its DBWIN_BUFFER_READY and DBWIN_DATA_READY
 * events, which OutputDebugStringA fills when no debugger is attached. One
 * reader per session of the system: two would take each other's strings.
 * Windows only. strumlight-host (its phone lines) and strumlight-debug-monitor
 * both read through it.
 */
#pragma once

#include <windows.h>

#include <string>

struct dbwin_buffer;

struct dbwin_reader {
    HANDLE buffer_ready;
    HANDLE data_ready;
    const dbwin_buffer *view;
};

// Creates the buffer and its events; false and a reason when any of them
// fails or another reader holds the buffer already.
bool dbwin_open(dbwin_reader *reader, std::string *error);

// Waits for the next string sent by any process and hands the buffer back
// to the senders; false when the wait fails.
bool dbwin_next(dbwin_reader *reader, DWORD *process_id, std::string *text);
