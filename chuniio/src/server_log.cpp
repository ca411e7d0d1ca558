/*
 * server_log writes "strumlight_server: [date time] " and then the message as
 * two pieces; text of another thread may land between them.
 */
#include "chuniio/src/server_log.h"

#include "common/debug.h"

void server_log(const char *format, ...)
{
    char stamp[32];
    time_t now = time(NULL);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", localtime(&now));
    dprintf("strumlight_server: [%s] ", stamp);

    va_list args;
    va_start(args, format);
    dprintfv(format, args);
    va_end(args);
}
