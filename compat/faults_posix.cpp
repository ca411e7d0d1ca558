/*
 * The table of calls that tests may make fail (compat/test_hooks.h): per
 * call, how many more calls work before the failures start, how many fail,
 * and with what error. Calls come from any thread of the process, so each
 * row's counts change only through atomic operations.
 */
#include "compat/win32.h"
#include "compat/posix_internal.h"
#include "compat/test_hooks.h"

#include <atomic>

struct injected_failure {
    const char *function;
    std::atomic<unsigned> skip{0};
    std::atomic<unsigned> count{0};
    std::atomic<int> error{0};
    std::atomic<unsigned> failed{0};
};

// In the order of enum compat_call.
static injected_failure failures[compat_call_count] = {
    {"CreateFileMappingA"}, {"MapViewOfFile"}, {"_beginthreadex"},
    {"WSAStartup"},         {"socket"},        {"bind"},
    {"listen"},             {"setsockopt"},    {"accept"},
    {"LoadLibraryExA"},     {"BCryptGenRandom"}, {"malloc"},
    {"recv"},               {"sendto"},             {"CreateEventW"},
    {"_wfopen"},            {"GetModuleFileNameA"},
};

static injected_failure *find_failure(const char *function)
{
    for (injected_failure &row : failures) {
        if (strcmp(row.function, function) == 0)
            return &row;
    }
    return NULL;
}

// Takes one from `counter` unless it is zero; true when it took one.
static bool take_one(std::atomic<unsigned> &counter)
{
    unsigned left = counter.load();
    while (left > 0 && !counter.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

bool compat_injected_failure(compat_call call, int *error)
{
    injected_failure &row = failures[call];
    if (row.count.load() == 0 || take_one(row.skip) || !take_one(row.count))
        return false;
    *error = row.error.load();
    row.failed++;
    return true;
}

bool compat_fail_calls(const char *function, unsigned skip, unsigned count,
                       int error)
{
    injected_failure *row = find_failure(function);
    if (row == NULL)
        return false;
    row->count.store(0); // no call takes a failure while the row changes
    row->error.store(error);
    row->skip.store(skip);
    row->count.store(count);
    return true;
}

void compat_clear_failures(void)
{
    for (injected_failure &row : failures) {
        row.count.store(0);
        row.skip.store(0);
        row.failed.store(0);
    }
}

unsigned compat_failed_calls(const char *function)
{
    injected_failure *row = find_failure(function);
    return row ? row->failed.load() : 0;
}
