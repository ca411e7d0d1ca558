/*
 * The stand-in's counterpart of the system's debug-output buffer: another
 * process of the same user and session (STRUMLIGHT_SESSION) can read every
 * string that the modules hand to OutputDebugStringA/W, with the sender's
 * process id, as debug-output viewers do on Windows. The reader binds a
 * datagram socket at a well-known path in a folder that only the user can
 * enter; a sender hands each string over in one datagram that never waits,
 * and drops it when no reader listens or the reader's queue is full. One
 * reader per session, as on Windows. Not used by the modules themselves.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct compat_debug_reader {
    int fd = -1;
    std::string path;
    std::string holder; // the file beside it that names this reader
    // The largest datagram, made at the open: a thread-local one would be
    // zeroed in every thread of every process that links the stand-in.
    std::vector<char> datagram;
};

// The socket's path for the current user and session, in the first of its
// folders that is the user's alone (made when missing), or empty when none
// is.
std::string compat_debug_socket_path(void);

// Starts listening; false and a reason when the socket cannot be made or
// another reader of the session listens already, which the reason names
// when it is one of these readers. A socket left behind by a reader that
// died is replaced.
bool compat_debug_reader_open(compat_debug_reader *reader, std::string *error);

// Waits for the next string; false when the socket fails. Strings of other
// users are never handed over.
bool compat_debug_reader_next(compat_debug_reader *reader, uint32_t *process_id,
                              std::string *text);

// Stops listening and removes the socket.
void compat_debug_reader_close(compat_debug_reader *reader);
