/*
 * POSIX implementation of the kernel32, user32 and C-runtime stand-ins:
 * last error, named mappings, debugger output, key state, threads, critical
 * sections, bounded formatting, _wfopen, GetFileAttributesA,
 * GetFullPathNameW, MoveFileExW, DeleteFileW,
 * localtime and _assert.
 * The ini reader lives in ini_posix.cpp, the table of failures on demand in
 * faults_posix.cpp. Behaviour is described next to each declaration.
 *
 * localtime is defined here for the whole process, not only for the
 * modules: any native program linking the stand-in gets its per-thread
 * result in place of glibc's shared one.
 */
#include "compat/win32.h"
#include "compat/posix_internal.h"
#include "compat/test_hooks.h"

#include "common/utf8.h"

#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Carries out Win32 and C-runtime calls with shared memory, pthreads, clocks and files. Mappings,
// threads and events share one handle struct, whose kind decides how waiting and closing treat it;
// threads and events end a wait through the same lock, condition and finished flag. Some calls ask
// the failure table before doing any work, and hooks held in atomics can take over debug output,
// sleeping and thread starts. Kernel32 errors go to a per-thread code, often translated from errno
// by one table. A debug string first passes the stuck-reader wait, then goes to the hook, or to
// standard error and the session's reader.
static thread_local DWORD last_error;
static std::atomic<void (*)(const char *)> debug_output_hook{nullptr};
// Indexed by virtual key, 0 to 255, and zero at the start, so every key begins as up. Atomic,
// because one thread may set a key while another polls it.
static std::atomic<SHORT> key_states[256];
static std::atomic<unsigned> key_queries[256];

struct compat_handle {
    enum { mapping, thread, event } kind;
    int fd;                        // mapping: the shared memory object
    bool read_only;                // mapping: opened with FILE_MAP_READ
    pthread_t pthread;             // thread
    unsigned (*start)(void *);
    void *arg;
    pthread_mutex_t lock;          // thread, event: guards finished and closed
    pthread_cond_t finished_cond;
    bool finished;                 // thread: it ended; event: it is set
    bool closed;
    bool handed_over;              // thread: its body went to the thread starter
    compat_handle *prev, *next;    // mapping: in open_mappings
};

// The process's open mapping handles. Windows keeps a handle in the
// process's handle table until CloseHandle or the end of the process, and
// the modules never close theirs; listing them here says the same to leak
// checkers.
static pthread_mutex_t open_mappings_lock = PTHREAD_MUTEX_INITIALIZER;
// Head of a doubly linked list, newest handle first; open_mappings_lock guards it and the links.
static compat_handle *open_mappings;

DWORD GetLastError(void) { return last_error; }

void SetLastError(DWORD code) { last_error = code; }

windows_error compat_windows_error(int err)
{
    switch (err) {
    case ENOENT: return {ERROR_FILE_NOT_FOUND, WSAEINVAL};
    case EACCES:
    case EPERM: return {ERROR_ACCESS_DENIED, WSAEACCES};
    case ENOMEM: return {ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS};
    // Windows has no descriptor that is not a socket.
    case EBADF: return {ERROR_INVALID_HANDLE, WSAENOTSOCK};
    case EINTR: return {ERROR_INVALID_PARAMETER, WSAEINTR};
    case EFAULT: return {ERROR_INVALID_PARAMETER, WSAEFAULT};
    case EMFILE:
    case ENFILE: return {ERROR_INVALID_PARAMETER, WSAEMFILE};
    // EWOULDBLOCK is the same number on Linux, so a second case for it would not compile.
    case EAGAIN: return {ERROR_INVALID_PARAMETER, WSAEWOULDBLOCK};
    case EINPROGRESS: return {ERROR_INVALID_PARAMETER, WSAEINPROGRESS};
    case EALREADY: return {ERROR_INVALID_PARAMETER, WSAEALREADY};
    case ENOTSOCK: return {ERROR_INVALID_PARAMETER, WSAENOTSOCK};
    case EDESTADDRREQ: return {ERROR_INVALID_PARAMETER, WSAEDESTADDRREQ};
    case EMSGSIZE: return {ERROR_INVALID_PARAMETER, WSAEMSGSIZE};
    case EPROTOTYPE: return {ERROR_INVALID_PARAMETER, WSAEPROTOTYPE};
    case ENOPROTOOPT: return {ERROR_INVALID_PARAMETER, WSAENOPROTOOPT};
    case EPROTONOSUPPORT: return {ERROR_INVALID_PARAMETER, WSAEPROTONOSUPPORT};
    case ESOCKTNOSUPPORT: return {ERROR_INVALID_PARAMETER, WSAESOCKTNOSUPPORT};
    case EOPNOTSUPP: return {ERROR_INVALID_PARAMETER, WSAEOPNOTSUPP};
    case EPFNOSUPPORT: return {ERROR_INVALID_PARAMETER, WSAEPFNOSUPPORT};
    case EAFNOSUPPORT: return {ERROR_INVALID_PARAMETER, WSAEAFNOSUPPORT};
    case EADDRINUSE: return {ERROR_INVALID_PARAMETER, WSAEADDRINUSE};
    case EADDRNOTAVAIL: return {ERROR_INVALID_PARAMETER, WSAEADDRNOTAVAIL};
    case ENETDOWN: return {ERROR_INVALID_PARAMETER, WSAENETDOWN};
    case ENETUNREACH: return {ERROR_INVALID_PARAMETER, WSAENETUNREACH};
    case ENETRESET: return {ERROR_INVALID_PARAMETER, WSAENETRESET};
    case ECONNABORTED: return {ERROR_INVALID_PARAMETER, WSAECONNABORTED};
    case ECONNRESET:
    // The peer is gone; Windows reports the reset.
    case EPIPE: return {ERROR_INVALID_PARAMETER, WSAECONNRESET};
    case ENOBUFS: return {ERROR_INVALID_PARAMETER, WSAENOBUFS};
    case EISCONN: return {ERROR_INVALID_PARAMETER, WSAEISCONN};
    case ENOTCONN: return {ERROR_INVALID_PARAMETER, WSAENOTCONN};
    case ESHUTDOWN: return {ERROR_INVALID_PARAMETER, WSAESHUTDOWN};
    case ETIMEDOUT: return {ERROR_INVALID_PARAMETER, WSAETIMEDOUT};
    case ECONNREFUSED: return {ERROR_INVALID_PARAMETER, WSAECONNREFUSED};
    case EHOSTDOWN: return {ERROR_INVALID_PARAMETER, WSAEHOSTDOWN};
    case EHOSTUNREACH: return {ERROR_INVALID_PARAMETER, WSAEHOSTUNREACH};
    default: return {ERROR_INVALID_PARAMETER, WSAEINVAL};
    }
}

std::string compat_utf8(const wchar_t *text)
{
    std::string out;
    for (; *text; ++text) {
        // No UTF-8 sequence is longer than four bytes; utf8_encode's result is taken as the number
        // it wrote.
        char bytes[4];
        out.append(bytes, utf8_encode((uint32_t)*text, bytes));
    }
    return out;
}

std::string compat_posix_path(const wchar_t *path)
{
    std::string out = compat_utf8(path);
    // Swapping byte by byte after encoding is sound because UTF-8 never uses the backslash's byte
    // inside a longer sequence.
    for (char &c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

/* Named mappings */

static void track_mapping(compat_handle *handle)
{
    pthread_mutex_lock(&open_mappings_lock);
    // The handle comes zeroed from mapping_handle, so its `prev` is null, which is how
    // untrack_mapping knows the head of the list.
    handle->next = open_mappings;
    if (open_mappings != NULL)
        open_mappings->prev = handle;
    open_mappings = handle;
    pthread_mutex_unlock(&open_mappings_lock);
}

static void untrack_mapping(compat_handle *handle)
{
    pthread_mutex_lock(&open_mappings_lock);
    if (handle->prev != NULL)
        handle->prev->next = handle->next;
    else
        open_mappings = handle->next;
    if (handle->next != NULL)
        handle->next->prev = handle->prev;
    pthread_mutex_unlock(&open_mappings_lock);
}

void compat_mapping_object_name(const char *mapping_name, char *out,
                                size_t size)
{
    // Only the "Local\" prefix is dropped. For user 1000 without a session, "Local\state" becomes
    // "/strumlight-1000-0-state"; an empty session counts as none.
    const char *name = strncmp(mapping_name, "Local\\", 6) == 0
                           ? mapping_name + 6
                           : mapping_name;
    const char *session = getenv("STRUMLIGHT_SESSION");
    snprintf(out, size, "/strumlight-%u-%s-%s", (unsigned)getuid(),
             session && *session ? session : "0", name);
}

// The object's name can be guessed, so another user could make it first and
// read or write what the modules share: only an object of the user's own
// that nobody else may open is used.
static bool object_is_private(int fd)
{
    struct stat st;
    // Asks the open descriptor, not the name, so the object checked is the one that will be used.
    // Mode 0600 passes; 0640 leaves 040 under the mask and is refused.
    return fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// False, with `fd` closed and ERROR_ACCESS_DENIED, for an object that is not
// private to the user.
static bool keep_private_object(int fd)
{
    if (object_is_private(fd))
        return true;
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

static HANDLE mapping_handle(int fd, bool read_only)
{
    // From here the handle owns `fd`, which CloseHandle closes.
    compat_handle *handle = new compat_handle{};
    handle->kind = compat_handle::mapping;
    handle->fd = fd;
    handle->read_only = read_only;
    track_mapping(handle);
    return handle;
}

HANDLE CreateFileMappingA(HANDLE file, void *security, DWORD protect,
                          DWORD size_high, DWORD size_low, LPCSTR name)
{
    (void)security;
    int injected;
    if (compat_injected_failure(call_CreateFileMappingA, &injected)) {
        SetLastError((DWORD)injected);
        return NULL;
    }
    // Only a named, read-write mapping without a file behind it, below 4 GB, is supported. A slash
    // is refused because a shared memory name may hold just the leading one.
    if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE ||
        size_high != 0 || name == NULL || strchr(name, '/')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    char object_name[256];
    compat_mapping_object_name(name, object_name, sizeof(object_name));
    // Creates the object or opens the one that is there. Mode 0600 is what lets the object pass
    // the privacy check here and in the next process that opens it.
    int fd = shm_open(object_name, O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        SetLastError(compat_windows_error(errno).system);
        return NULL;
    }
    if (!keep_private_object(fd))
        return NULL;
    // Opening an existing mapping keeps its size, as on Windows, unless it
    // is smaller than asked for.
    struct stat st;
    // A new object has size 0 and grows to `size_low`, filled with zeros. An object of 4096 bytes
    // stays that long when 100 are asked for, and growing one keeps the bytes it has.
    if (fstat(fd, &st) != 0 ||
        (st.st_size < (off_t)size_low && ftruncate(fd, size_low) != 0)) {
        // errno is read before close, which could change it.
        SetLastError(compat_windows_error(errno).system);
        close(fd);
        return NULL;
    }
    return mapping_handle(fd, false);
}

HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name)
{
    (void)inherit;
    if ((access != FILE_MAP_READ && access != FILE_MAP_ALL_ACCESS) ||
        name == NULL || strchr(name, '/')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    char object_name[256];
    compat_mapping_object_name(name, object_name, sizeof(object_name));
    bool read_only = access == FILE_MAP_READ;
    // Without O_CREAT a missing object is an error, reported as ERROR_FILE_NOT_FOUND.
    int fd = shm_open(object_name, read_only ? O_RDONLY : O_RDWR, 0);
    if (fd < 0) {
        SetLastError(compat_windows_error(errno).system);
        return NULL;
    }
    if (!keep_private_object(fd))
        return NULL;
    return mapping_handle(fd, read_only);
}

// The object of a mapping that another process is still creating can be
// shorter than the view; touching such a view would raise SIGBUS.
static bool view_fits(const compat_handle *handle, DWORD offset, size_t length)
{
    struct stat st;
    // The sum is made in 64 bits so that it does not wrap at the DWORD's limit. Offset 4096 with
    // length 4096 needs an object of at least 8192 bytes.
    return fstat(handle->fd, &st) == 0 &&
           (uint64_t)offset + length <= (uint64_t)st.st_size;
}

void *MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high,
                    DWORD offset_low, size_t length)
{
    int injected;
    if (compat_injected_failure(call_MapViewOfFile, &injected)) {
        SetLastError((DWORD)injected);
        return NULL;
    }
    compat_handle *handle = (compat_handle *)mapping;
    if (handle == NULL || handle->kind != compat_handle::mapping ||
        (access != FILE_MAP_ALL_ACCESS && access != FILE_MAP_READ) ||
        offset_high != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    bool read_only = access == FILE_MAP_READ;
    // A handle opened for reading cannot give a writable view, while a writable handle can give
    // either kind.
    if ((handle->read_only && !read_only) || !view_fits(handle, offset_low, length)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return NULL;
    }
    // mmap wants an offset that is a multiple of the page size; another one fails with EINVAL,
    // which becomes ERROR_INVALID_PARAMETER.
    void *view = mmap(NULL, length, read_only ? PROT_READ : PROT_READ | PROT_WRITE,
                      MAP_SHARED, handle->fd, offset_low);
    if (view == MAP_FAILED) {
        SetLastError(compat_windows_error(errno).system);
        return NULL;
    }
    return view;
}

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags)
{
    // Nothing is kept awake here. Windows returns the previous state, and 0 for failure, so
    // handing back non-zero flags reads as success.
    return flags;
}

// The wall-clock time `milliseconds` from now, as pthread's timed waits
// take it.
static struct timespec deadline_after(DWORD milliseconds)
{
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    // Timed waits refuse a nanosecond part of a whole second or more, so it is carried over: 1500
    // ms after 10.7 s is first 11 s and 1.2 billion ns, then 12.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

/* Debugger output */

void compat_set_debug_output_hook(void (*hook)(const char *utf8_text))
{
    debug_output_hook.store(hook);
}

// A reader that holds the buffer but no longer reads: each string waits
// for it to read again, at most as long as Windows waits, and is lost when
// it does not.
enum { reader_gives_up_ms = 10000 };
// Guards `reads_left` and each change of `reader_stuck`. The flag is atomic as well, so that a
// call can see without the lock that no reader is stuck.
static pthread_mutex_t stuck_reader_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stuck_reader_reads = PTHREAD_COND_INITIALIZER;
static std::atomic<bool> reader_stuck{false};
static unsigned reads_left; // strings the stuck reader still takes
static std::atomic<unsigned> strings_waiting{0};

void compat_set_debug_reader_stuck(bool stuck)
{
    pthread_mutex_lock(&stuck_reader_lock);
    // Changed under the lock, so a caller that has just tested the flag and is about to sleep
    // cannot miss the broadcast.
    reader_stuck.store(stuck);
    // Reads granted earlier and not used are dropped, whether the reader gets stuck or free.
    reads_left = 0;
    pthread_cond_broadcast(&stuck_reader_reads);
    pthread_mutex_unlock(&stuck_reader_lock);
}

void compat_let_debug_reader_read(unsigned count)
{
    pthread_mutex_lock(&stuck_reader_lock);
    // Grants add up: 2 and then 3 let five strings through.
    reads_left += count;
    pthread_cond_broadcast(&stuck_reader_reads);
    pthread_mutex_unlock(&stuck_reader_lock);
}

unsigned compat_debug_strings_waiting(void)
{
    return strings_waiting.load();
}

// False when the stuck reader did not read within Windows' time.
static bool reader_takes_the_string(void)
{
    if (!reader_stuck.load())
        return true;
    // Set once before the loop, so a wake-up that brings this string no read does not extend its
    // ten seconds.
    struct timespec deadline = deadline_after(reader_gives_up_ms);
    pthread_mutex_lock(&stuck_reader_lock);
    ++strings_waiting;
    int err = 0;
    while (reader_stuck.load() && reads_left == 0 && err == 0)
        err = pthread_cond_timedwait(&stuck_reader_reads, &stuck_reader_lock, &deadline);
    // Judged by the reader's state and not by `err`, so a read granted just as the time ran out
    // still takes the string.
    bool taken = !reader_stuck.load() || reads_left > 0;
    // A reader that is free again takes strings without using up grants.
    if (reader_stuck.load() && reads_left > 0)
        --reads_left;
    --strings_waiting;
    pthread_mutex_unlock(&stuck_reader_lock);
    return taken;
}

static void debug_output(const char *text, size_t length)
{
    if (!reader_takes_the_string())
        return;
    // Loaded once, so a hook removed between the test and the call cannot turn the call into one
    // through a null pointer. A hook replaces both standard error and the session's reader.
    void (*hook)(const char *) = debug_output_hook.load();
    if (hook) {
        hook(text);
        return;
    }
    // Written straight to the descriptor, past the buffers of stdio.
    ssize_t written = write(STDERR_FILENO, text, length);
    (void)written; // the debugger output reports nothing back either
    compat_debug_socket_send(text, length);
}

void OutputDebugStringA(LPCSTR text)
{
    debug_output(text, strlen(text));
}

void OutputDebugStringW(LPCWSTR text)
{
    // Converted before the wait for a stuck reader, and kept here until the output is done, since
    // debug_output gets only a pointer.
    std::string utf8 = compat_utf8(text);
    debug_output(utf8.c_str(), utf8.size());
}

/* Keys */

SHORT GetAsyncKeyState(int vk)
{
    if (vk < 0 || vk > 255)
        return 0;
    // Reading a key changes its count but not its state: a 0x0001 bit is returned again until the
    // setter replaces it.
    key_queries[vk]++;
    return key_states[vk].load();
}

unsigned compat_async_key_queries(int vk)
{
    return vk >= 0 && vk <= 255 ? key_queries[vk].load() : 0;
}

void compat_set_async_key_state(int vk, SHORT state)
{
    if (vk >= 0 && vk <= 255)
        key_states[vk].store(state);
}

/* Threads */

// A thread's handle or an event.
static void free_waitable_handle(compat_handle *handle)
{
    // Nobody may hold the lock or wait on the condition any more when this runs.
    pthread_mutex_destroy(&handle->lock);
    pthread_cond_destroy(&handle->finished_cond);
    delete handle;
}

static void *thread_trampoline(void *context)
{
    compat_handle *handle = (compat_handle *)context;
    // The body's result is dropped; a waiter learns only that the thread ended.
    handle->start(handle->arg);
    pthread_mutex_lock(&handle->lock);
    handle->finished = true;
    pthread_cond_broadcast(&handle->finished_cond);
    // Read under the lock that sets `finished`, so exactly one side frees the handle: either
    // CloseHandle sees `finished`, or this thread sees `closed`. When `closed` is false the handle
    // may be gone right after the unlock, so nothing may touch it then.
    bool closed = handle->closed;
    pthread_mutex_unlock(&handle->lock);
    // A handle closed while its thread ran is freed by the thread itself.
    if (closed)
        free_waitable_handle(handle);
    return NULL;
}

static std::atomic<void (*)(unsigned(__stdcall *)(void *), void *)>
    thread_starter{nullptr};

void compat_set_thread_starter(void (*starter)(unsigned(__stdcall *body)(void *),
                                               void *argument))
{
    thread_starter.store(starter);
}

uintptr_t _beginthreadex(void *security, unsigned stack_size,
                         unsigned(__stdcall *start)(void *), void *arg,
                         unsigned init_flags, unsigned *thread_id)
{
    (void)security;
    (void)stack_size;
    int injected;
    if (compat_injected_failure(call_beginthreadex, &injected)) {
        errno = injected;
        return 0;
    }
    if (init_flags != 0) { // CREATE_SUSPENDED is not used by the modules
        errno = EINVAL;
        return 0;
    }
    compat_handle *handle = new compat_handle{};
    handle->kind = compat_handle::thread;
    handle->start = start;
    handle->arg = arg;
    pthread_mutex_init(&handle->lock, NULL);
    pthread_cond_init(&handle->finished_cond, NULL);
    if (void (*starter)(unsigned(__stdcall *)(void *), void *) =
            thread_starter.load()) {
        // No pthread exists on this path; the flag keeps CloseHandle from joining one. As
        // `finished` is already set, a wait on the handle returns at once, even if the body has
        // yet to run.
        handle->handed_over = true;
        handle->finished = true;
        starter(start, arg);
        return (uintptr_t)handle;
    }
    int err = pthread_create(&handle->pthread, NULL, thread_trampoline, handle);
    // pthread_create returns its error and does not set errno, so it is copied there for the
    // caller.
    if (err != 0) {
        free_waitable_handle(handle);
        errno = err;
        return 0;
    }
    // The id is the low 32 bits of the handle's address, not a thread number that the system
    // knows.
    if (thread_id)
        *thread_id = (unsigned)(uintptr_t)handle;
    return (uintptr_t)handle;
}

static bool wait_until_finished(compat_handle *handle, DWORD milliseconds)
{
    // With 0 ms the deadline has passed by the time of the wait, which makes the call a poll. For
    // INFINITE the value is computed but not used.
    struct timespec deadline = deadline_after(milliseconds);
    pthread_mutex_lock(&handle->lock);
    int err = 0;
    // Tested before the first wait, so a set event or an ended thread answers at once, and again
    // after each wake-up, because a condition can wake without cause.
    while (!handle->finished && err == 0) {
        err = milliseconds == INFINITE
                  ? pthread_cond_wait(&handle->finished_cond, &handle->lock)
                  : pthread_cond_timedwait(&handle->finished_cond,
                                           &handle->lock, &deadline);
    }
    // The flag decides, not `err`: something that finished just at the deadline counts as
    // finished.
    bool finished = handle->finished;
    pthread_mutex_unlock(&handle->lock);
    return finished;
}

HANDLE CreateEventW(void *security, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name)
{
    (void)security;
    int injected;
    if (compat_injected_failure(call_CreateEventW, &injected)) {
        SetLastError((DWORD)injected);
        return NULL;
    }
    // Waiting never clears `finished`, so only manual-reset events can be offered; there is no
    // table of names to share one by.
    if (!manual_reset || name != NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    compat_handle *handle = new compat_handle{};
    handle->kind = compat_handle::event;
    handle->finished = initial_state != FALSE;
    pthread_mutex_init(&handle->lock, NULL);
    pthread_cond_init(&handle->finished_cond, NULL);
    return handle;
}

BOOL SetEvent(HANDLE object)
{
    compat_handle *handle = (compat_handle *)object;
    if (handle == NULL || handle->kind != compat_handle::event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pthread_mutex_lock(&handle->lock);
    handle->finished = true;
    // Wakes every waiter, as the event stays set. No call here clears it, so setting it twice does
    // no harm.
    pthread_cond_broadcast(&handle->finished_cond);
    pthread_mutex_unlock(&handle->lock);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    compat_handle *handle = (compat_handle *)object;
    // A mapping's lock and condition are never initialised, so it must not reach the wait.
    if (handle == NULL || handle->kind == compat_handle::mapping) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return wait_until_finished(handle, milliseconds) ? WAIT_OBJECT_0
                                                     : WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE object)
{
    compat_handle *handle = (compat_handle *)object;
    // INVALID_HANDLE_VALUE is not the address of a handle, so it has to be refused before `kind`
    // is read.
    if (handle == NULL || handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (handle->kind == compat_handle::mapping) {
        // A mapping's views stay valid after its handle is closed.
        untrack_mapping(handle);
        // The named object is not removed, so it can still be opened by its name, with its
        // contents, after the last handle is closed.
        close(handle->fd);
        delete handle;
        return TRUE;
    }
    if (handle->kind == compat_handle::event) {
        // The caller must be done with the event: a thread still waiting on it or setting it would
        // use freed memory.
        free_waitable_handle(handle);
        return TRUE;
    }
    // Closing a thread's handle does not stop the thread; the handle's
    // memory goes with whichever of the two ends last.
    pthread_mutex_lock(&handle->lock);
    bool finished = handle->finished;
    if (!finished) {
        // Marked and detached under the lock, which the thread needs before it can end. It
        // therefore cannot free the handle before pthread_detach has used it.
        handle->closed = true;
        pthread_detach(handle->pthread);
    }
    pthread_mutex_unlock(&handle->lock);
    if (finished) {
        // `finished` is set shortly before the thread really ends. The join waits until it has let
        // go of the lock, which is destroyed next.
        if (!handle->handed_over)
            pthread_join(handle->pthread, NULL);
        free_waitable_handle(handle);
    }
    return TRUE;
}

static std::atomic<void (*)(DWORD)> sleep_hook{nullptr};
// Added on top of the real clock in GetTickCount, so moving it on does not affect the performance
// counter or the wall clock.
static std::atomic<DWORD> simulated_ms{0};

void compat_set_sleep_hook(void (*hook)(DWORD milliseconds))
{
    sleep_hook.store(hook);
}

void compat_advance_time(DWORD milliseconds)
{
    simulated_ms += milliseconds;
}

void Sleep(DWORD milliseconds)
{
    if (void (*hook)(DWORD) = sleep_hook.load()) {
        hook(milliseconds);
        return;
    }
    struct timespec delay = {(time_t)(milliseconds / 1000),
                             (long)(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time that is left back into `delay`, so after a signal the sleep goes
    // on with the rest and does not start over.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

DWORD GetTickCount(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Cut to 32 bits, so the count wraps after about 49.7 days; unsigned differences stay right
    // across the wrap. 5 s and 250,000,000 ns give 5250, and 1000 simulated ms make it 6250.
    return (DWORD)((uint64_t)now.tv_sec * 1000u +
                   (uint64_t)now.tv_nsec / 1000000u) +
           simulated_ms.load();
}

// 10 MHz, as on current Windows, unless a test sets another.
static std::atomic<int64_t> performance_frequency{10000000};

void compat_set_performance_frequency(int64_t counts_per_second)
{
    performance_frequency.store(counts_per_second);
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *count)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t frequency = performance_frequency.load();
    // Seconds and nanoseconds are scaled apart to keep the products small. At 10 MHz, 2.5 s give
    // 20,000,000 + 5,000,000 counts. The nanosecond product fits 64 bits for rates up to about 9.2
    // GHz.
    count->QuadPart = (int64_t)now.tv_sec * frequency + now.tv_nsec * frequency / 1000000000;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency)
{
    frequency->QuadPart = performance_frequency.load();
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME *time)
{
    // 369 years of 100 ns units lie between 1601 and 1970.
    const uint64_t unix_epoch = 116444736000000000ull;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // One second is 10,000,000 units, so one second after the start of 1970 gives
    // 116444736010000000, which is then split into its low and high 32 bits.
    uint64_t units = unix_epoch + (uint64_t)now.tv_sec * 10000000u +
                     (uint64_t)now.tv_nsec / 100u;
    time->dwLowDateTime = (DWORD)units;
    time->dwHighDateTime = (DWORD)(units >> 32);
}

DWORD GetCurrentProcessId(void)
{
    return (DWORD)getpid();
}

/* Critical sections */

void InitializeCriticalSection(CRITICAL_SECTION *cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A thread may enter a critical section that it already holds, as on Windows, and must leave
    // it as often as it entered. A default mutex would let it block itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(CRITICAL_SECTION *cs)
{
    pthread_mutex_lock(&cs->mutex);
}

void LeaveCriticalSection(CRITICAL_SECTION *cs)
{
    pthread_mutex_unlock(&cs->mutex);
}

void DeleteCriticalSection(CRITICAL_SECTION *cs)
{
    pthread_mutex_destroy(&cs->mutex);
}

/* Condition variables */

void InitializeConditionVariable(CONDITION_VARIABLE *cv)
{
    // Default attributes make timed waits go by the wall clock, the clock that deadline_after
    // reads.
    pthread_cond_init(&cv->cond, NULL);
}

BOOL SleepConditionVariableCS(CONDITION_VARIABLE *cv, CRITICAL_SECTION *cs,
                              DWORD milliseconds)
{
    if (milliseconds == INFINITE) {
        // The caller must hold `cs`; it is released during the wait and held again on return. The
        // wait can end without a wake call, so the caller has to test its condition again after
        // TRUE.
        pthread_cond_wait(&cv->cond, &cs->mutex);
        return TRUE;
    }
    struct timespec deadline = deadline_after(milliseconds);
    if (pthread_cond_timedwait(&cv->cond, &cs->mutex, &deadline) == ETIMEDOUT) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

void WakeConditionVariable(CONDITION_VARIABLE *cv)
{
    pthread_cond_signal(&cv->cond);
}

void WakeAllConditionVariable(CONDITION_VARIABLE *cv)
{
    pthread_cond_broadcast(&cv->cond);
}

/* C runtime */

int _vsnprintf_s(char *buffer, size_t size, size_t count, const char *format,
                 va_list args)
{
    if (buffer == NULL || size == 0)
        return -1;
    // The most characters that are kept, with one place left for the null: a buffer of 8 keeps 7
    // with _TRUNCATE, and 3 with a count of 3.
    size_t limit = count == _TRUNCATE || count >= size ? size - 1 : count;
    int length = vsnprintf(buffer, limit + 1, format, args);
    if (length < 0) {
        buffer[0] = '\0';
        return -1;
    }
    // vsnprintf returns the length that the whole text would have. Ten characters into a buffer of
    // 8 leave the first 7, terminated, and the result is -1.
    return (size_t)length > limit ? -1 : length;
}

int _vsnwprintf_s(wchar_t *buffer, size_t size, size_t count,
                  const wchar_t *format, va_list args)
{
    if (buffer == NULL || size == 0)
        return -1;
    size_t limit = count == _TRUNCATE || count >= size ? size - 1 : count;
    // vswprintf fails instead of cutting, so format into room for all of it.
    va_list copy;
    va_copy(copy, args);
    std::wstring text(limit + 1, L'\0');
    int length;
    // A failed try does not tell the length needed, so the room doubles: from 8 to 16, 32 and so
    // on, with a last try once it is 65536 or more. Each try uses up its argument list, which is
    // why a fresh copy is made before the next.
    while ((length = vswprintf(&text[0], text.size(), format, copy)) < 0 &&
           text.size() < 65536) {
        va_end(copy);
        va_copy(copy, args);
        text.resize(text.size() * 2);
    }
    va_end(copy);
    if (length < 0) {
        buffer[0] = L'\0';
        return -1;
    }
    // The text was formatted in full if it could be, so cutting it to the limit happens here, with
    // -1 as the sign of a cut.
    size_t kept = (size_t)length > limit ? limit : (size_t)length;
    wmemcpy(buffer, text.data(), kept);
    buffer[kept] = L'\0';
    return (size_t)length > limit ? -1 : length;
}

static ssize_t text_mode_write(void *cookie, const char *data, size_t size)
{
    FILE *file = (FILE *)cookie;
    for (size_t i = 0; i < size; ++i) {
        // Each line end gets a carriage return before it, even one that already has its own:
        // "a\nb\n" puts six bytes into the file.
        if (data[i] == '\n' && fputc('\r', file) == EOF)
            return -1;
        if (fputc(data[i], file) == EOF)
            return -1;
    }
    // stdio wants to know how much of its data was taken, so the added carriage returns are not
    // counted: four for the example above.
    return (ssize_t)size;
}

static int text_mode_close(void *cookie)
{
    // Writes out what the inner stream still buffers; a failure of that becomes the result of the
    // outer fclose.
    return fclose((FILE *)cookie);
}

FILE *_wfopen(const wchar_t *path, const wchar_t *mode)
{
    int injected;
    if (compat_injected_failure(call_wfopen, &injected)) {
        errno = injected;
        return NULL;
    }
    std::string narrow_mode = compat_utf8(mode);
    // Only plain writing and appending turn line ends into CR LF. Reading, binary and "+" modes go
    // straight to fopen and see the bytes as they are.
    bool text_write = narrow_mode.find_first_of("wa") != std::string::npos &&
                      narrow_mode.find_first_of("b+") == std::string::npos;
    if (!text_write)
        return fopen(compat_posix_path(path).c_str(), narrow_mode.c_str());

    FILE *file = fopen(compat_posix_path(path).c_str(),
                       (narrow_mode + "b").c_str());
    if (file == NULL)
        return NULL;
    // Read and seek stay null, so the text stream can only be written in order.
    cookie_io_functions_t functions = {};
    functions.write = text_mode_write;
    functions.close = text_mode_close;
    // On success the new stream owns `file` and closes it through text_mode_close; on failure it
    // must be closed here, with errno kept across the fclose.
    FILE *text = fopencookie(file, narrow_mode.c_str(), functions);
    if (text == NULL) {
        int err = errno;
        fclose(file);
        errno = err;
    }
    return text;
}

static DWORD file_attributes(const std::string &posix)
{
    struct stat info;
    // stat follows links, so a link gets its target's attributes. Any failure is reported as a
    // missing file, including a folder on the way that may not be entered.
    if (stat(posix.c_str(), &info) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

DWORD GetFileAttributesA(LPCSTR path)
{
    std::string posix = path;
    for (char &c : posix) {
        if (c == '\\')
            c = '/';
    }
    return file_attributes(posix);
}

DWORD GetFileAttributesW(LPCWSTR path)
{
    return file_attributes(compat_posix_path(path));
}

// The wide text of UTF-8 (getcwd's), a byte of no sequence standing for itself.
static std::wstring wide_of_utf8(const char *text)
{
    std::wstring out;
    for (const unsigned char *c = (const unsigned char *)text; *c;) {
        size_t length = *c >= 0xF0 ? 4 : *c >= 0xE0 ? 3 : *c >= 0xC0 ? 2 : 1;
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. The
        // bytes C3 A9 give 3, then 3 << 6 | 0x29, which is 0xE9.
        uint32_t code = length == 1 ? *c : *c & (0x7F >> length);
        size_t i = 1;
        // The terminating null is no continuation byte, so a sequence cut off at the end stops
        // here without reading past the text.
        for (; i < length && (c[i] & 0xC0) == 0x80; ++i)
            code = code << 6 | (c[i] & 0x3F);
        if (i < length) {
            code = *c;
            length = 1;
        }
        out += (wchar_t)code;
        c += length;
    }
    return out;
}

DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR out, LPWSTR *file_part)
{
    std::wstring joined;
    // The work is done on the text alone: nothing has to exist and no link is followed. From
    // "/home/u", "a\..\b.txt" gives "/home/u/b.txt".
    if (name[0] != L'/' && name[0] != L'\\') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == NULL) {
            SetLastError(compat_windows_error(errno).system);
            return 0;
        }
        joined = wide_of_utf8(cwd) + L"/";
    }
    joined += name;

    std::vector<std::wstring> parts;
    size_t start = 0;
    // Runs one step past the last character, so that a final part with no separator after it is
    // also taken.
    for (size_t i = 0; i <= joined.size(); ++i) {
        if (i < joined.size() && joined[i] != L'/' && joined[i] != L'\\')
            continue;
        std::wstring part = joined.substr(start, i - start);
        start = i + 1;
        if (part == L"..") {
            // A ".." at the root has nothing to remove and is dropped.
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
    }
    std::wstring full;
    for (const std::wstring &part : parts)
        full += L"/" + part;
    // The root and a name ending in a separator have no file part; the separator is put back, as
    // the join above leaves it out.
    bool ends_in_folder = full.empty() || joined.back() == L'/' || joined.back() == L'\\';
    if (ends_in_folder)
        full += L"/";

    // Too small a buffer is left untouched and the result is the size needed with the null: 14 for
    // "/home/u/b.txt". On success the result leaves the null out: 13.
    if (full.size() + 1 > size)
        return (DWORD)(full.size() + 1);
    wmemcpy(out, full.c_str(), full.size() + 1);
    if (file_part != NULL)
        *file_part = ends_in_folder ? NULL : out + full.rfind(L'/') + 1;
    return (DWORD)full.size();
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags)
{
    if (from == NULL || to == NULL || flags != MOVEFILE_REPLACE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // rename replaces an existing target in one step, so a reader finds the old file or the new
    // one. It cannot cross file systems; that error has no entry in the table and becomes
    // ERROR_INVALID_PARAMETER.
    if (rename(compat_posix_path(from).c_str(),
               compat_posix_path(to).c_str()) != 0) {
        SetLastError(compat_windows_error(errno).system);
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR name)
{
    // Only the name goes at once: a process that has the file open keeps its contents until it
    // closes it.
    if (unlink(compat_posix_path(name).c_str()) != 0) {
        SetLastError(compat_windows_error(errno).system);
        return FALSE;
    }
    return TRUE;
}

struct tm *localtime(const time_t *time) noexcept
{
    // The result holds until the same thread calls again, and the caller must not free it.
    static thread_local struct tm result;
    return localtime_r(time, &result);
}

void *compat_malloc(size_t size)
{
    int injected;
    if (compat_injected_failure(call_malloc, &injected)) {
        errno = injected;
        return NULL;
    }
    // The memory comes from the ordinary heap, so plain free gives it back.
    return malloc(size);
}

void _assert(const char *expression, const char *file, unsigned line)
{
    fprintf(stderr, "Assertion failed: %s, file %s, line %u\n", expression,
            file, line);
    fflush(stderr);
    // Ends the process with SIGABRT, so the caller never goes on past a failed assertion.
    abort();
}
