/*
 * The phone servers' log lines: a timestamp prefix before each message, and
 * byte strings as hex. Both go through the module's line buffer, so a label
 * followed by hex_dump leaves as one line.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

void server_log(const char *format, ...);
void hex_dump(const uint8_t *bytes, size_t count);
