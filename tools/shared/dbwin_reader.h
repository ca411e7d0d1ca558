/*
 * The system's debug-output buffer, read as debug-output viewers do: the
 * DBWIN_BUFFER mapping with its DBWIN_BUFFER_READY and DBWIN_DATA_READY
 * events, which OutputDebugStringA fills when no debugger is attached. One
 * reader per session of the system: two would take each other's strings.
 * Windows only. strumlight-host (its phone lines) and strumlight-debug-monitor
 * both read through it. Each of these readers names itself, in a mapping of
 * its own, for as long as it holds the buffer, so that a second reader can
 * name the first; Windows itself cannot say who holds it.
 */
#pragma once

#include <windows.h>

#include <string>

struct dbwin_buffer;

struct dbwin_reader {
    HANDLE buffer_ready;
    HANDLE data_ready;
    const dbwin_buffer *view;
    HANDLE holder; // the mapping that names this reader, held while it reads
};

// Creates the buffer and its events; false and a reason when any of them
// fails or another reader holds the buffer already, which the reason names
// when it is one of these readers.
bool dbwin_open(dbwin_reader *reader, std::string *error);

// Waits for the next string sent by any process and hands the buffer back
// to the senders; false when the wait fails.
bool dbwin_next(dbwin_reader *reader, DWORD *process_id, std::string *text);
