/*
 * The buffer holds the sender's process id and then its string, cut to the
 * buffer's size; a sender waits for DBWIN_BUFFER_READY before it writes.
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
    // An existing mapping still yields a valid handle; only the last error tells the cases apart,
    // so it must be read before another system call.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        *error = "another debug-output reader is running";
        return false;
    }
    // Both events reset themselves after one wait. This one starts signalled because the buffer is
    // free, the other unsignalled because it holds no string yet.
    reader->buffer_ready = CreateEventA(NULL, FALSE, TRUE, "DBWIN_BUFFER_READY");
    reader->data_ready = CreateEventA(NULL, FALSE, FALSE, "DBWIN_DATA_READY");
    if (reader->buffer_ready == NULL || reader->data_ready == NULL)
        return fail_with_error(error, "CreateEvent");
    reader->view = (const dbwin_buffer *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0,
                                                       sizeof(dbwin_buffer));
    if (reader->view == NULL)
        return fail_with_error(error, "MapViewOfFile");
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
