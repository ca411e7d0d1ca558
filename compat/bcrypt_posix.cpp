/*
 * POSIX implementation of the random source stand-in, BCryptGenRandom with
 * the system-preferred generator, over the kernel's getrandom(2).
 */
#include "compat/win32.h"
#include "compat/posix_internal.h"

#include <sys/random.h>

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size,
                         ULONG flags)
{
    int injected;
    if (compat_injected_failure(call_BCryptGenRandom, &injected))
        return (NTSTATUS)injected;
    if (algorithm != NULL)
        return STATUS_INVALID_HANDLE;
    if (flags != BCRYPT_USE_SYSTEM_PREFERRED_RNG || (buffer == NULL && size > 0))
        return STATUS_INVALID_PARAMETER;
    // getrandom hands out at most 32 MiB a call and may stop at a signal.
    for (ULONG done = 0; done < size;) {
        ssize_t got = getrandom(buffer + done, size - done, 0);
        if (got < 0 && errno != EINTR)
            return STATUS_UNSUCCESSFUL;
        if (got > 0)
            done += (ULONG)got;
    }
    return STATUS_SUCCESS;
}
