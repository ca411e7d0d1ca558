/*
 * The buffer holds the sender's process id and then its string, cut to the
 * buffer's size; a sender waits for DBWIN_BUFFER_READY before it writes.
 * The mapping "strumlight-debug-reader" holds the reader's process id and
 * program; it goes with the reader's process, so it never names a reader
 * that has ended.
 */
#include "tools/shared/dbwin_reader.h"

#include <cstring>

// Opening creates the shared buffer and its two events, then maps a read-only view. Each later
// read waits for a string, copies it out and releases the buffer to the next sender. Reading needs
// an earlier successful open, and blocks without a time limit.
struct dbwin_buffer {
    DWORD process_id;
    char text[4096 - sizeof(DWORD)];
};

struct dbwin_holder {
    DWORD process_id;
    char program[MAX_PATH];
};

static const char holder_name[] = "strumlight-debug-reader";

// This program's file name, without its folder.
static std::string program_name(void)
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
    if (length == 0 || length >= sizeof(path))
        return "";
    std::string name(path, length);
    return name.substr(name.find_last_of("\\/") + 1);
}

// Names this process as the buffer's reader: the mapping, or null.
static HANDLE publish_holder(void)
{
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                        sizeof(dbwin_holder), holder_name);
    if (mapping == NULL)
        return NULL;
    dbwin_holder *holder =
        (dbwin_holder *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(dbwin_holder));
    if (holder == NULL) {
        CloseHandle(mapping);
        return NULL;
    }
    strncpy(holder->program, program_name().c_str(), sizeof(holder->program) - 1);
    holder->process_id = GetCurrentProcessId(); // last: a holder with an id is whole
    UnmapViewOfFile(holder);
    return mapping;
}

// The reader that holds the buffer, in words: the one that its mapping
// names, or another program's, which publishes none (DebugView, say).
static std::string holder_in_words(void)
{
    std::string words = "another program (not one of strumlight's)";
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, holder_name);
    if (mapping == NULL)
        return words;
    const dbwin_holder *holder =
        (const dbwin_holder *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(dbwin_holder));
    if (holder != NULL && holder->process_id != 0)
        words = std::string(holder->program, strnlen(holder->program, sizeof(holder->program))) +
                " (pid " + std::to_string(holder->process_id) + ")";
    if (holder != NULL)
        UnmapViewOfFile(holder);
    CloseHandle(mapping);
    return words;
}

static bool fail_with_error(std::string *error, const char *what)
{
    *error = std::string(what) + " failed with error " + std::to_string(GetLastError());
    return false;
}

bool dbwin_open(dbwin_reader *reader, std::string *error)
{
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE,
                                        0, sizeof(dbwin_buffer), "DBWIN_BUFFER");
    if (mapping == NULL)
        return fail_with_error(error, "CreateFileMapping");
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        *error = "another debug-output reader is running: " + holder_in_words() +
                 " holds the debug output";
        return false;
    }
    reader->buffer_ready = CreateEventA(NULL, FALSE, TRUE, "DBWIN_BUFFER_READY");
    reader->data_ready = CreateEventA(NULL, FALSE, FALSE, "DBWIN_DATA_READY");
    if (reader->buffer_ready == NULL || reader->data_ready == NULL)
        return fail_with_error(error, "CreateEvent");
    reader->view = (const dbwin_buffer *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0,
                                                       sizeof(dbwin_buffer));
    if (reader->view == NULL)
        return fail_with_error(error, "MapViewOfFile");
    reader->holder = publish_holder(); // without it, a second reader names no one
    return true;
}

bool dbwin_next(dbwin_reader *reader, DWORD *process_id, std::string *text)
{
    if (WaitForSingleObject(reader->data_ready, INFINITE) != WAIT_OBJECT_0)
        return false;
    *process_id = reader->view->process_id;
    // The length is bounded because the text may fill the array without a terminator. Copy before
    // SetEvent, after which another sender may overwrite the buffer.
    text->assign(reader->view->text, strnlen(reader->view->text, sizeof(reader->view->text)));
    SetEvent(reader->buffer_ready);
    return true;
}
