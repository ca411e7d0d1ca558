/*
 * The numeric settings of segatools.ini, shared by both modules and the
 * setup checker: one row per key, with its default and the range it may
 * take. A value that is no number, or lies outside its range, is named in
 * one warning and replaced by the default, or by the nearer bound for a row
 * that clamps. Numbers are read as Windows reads them (digits, then stop):
 * a comment after a number leaves it whole, anything else after it makes
 * the value unreadable. Nothing here logs: each caller logs the warning
 * its own way. A path setting is only checked for a comment on its line,
 * which Windows keeps as part of the path.
 */
#pragma once

#include "compat/win32.h"

#include <stddef.h>

enum setting_id {
    setting_io3_test,
    setting_io3_service,
    setting_io3_coin,
    setting_io3_ir,
    setting_tcp,
    setting_port,
    setting_max_phones,
    setting_aime_gen,
    setting_felica_gen,
    setting_scan,
    setting_count,
};

struct setting_row {
    const wchar_t *section;
    const wchar_t *key;
    int default_value;
    int min;
    int max;
    bool clamp; // out of range: the nearer bound, not the default
    bool hex;   // shown as 0x.. in warnings (key codes)
};

extern const setting_row setting_rows[setting_count];

enum { setting_warning_size = 512 };

/*
 * The value to use for `row`, given the text that GetPrivateProfileStringW
 * read (empty for a missing key) and the number that GetPrivateProfileIntW
 * read from it. Writes the warning into `warning` (empty when there is
 * none) and returns whether there is one.
 */
bool setting_value(const setting_row *row, const wchar_t *text, int number,
                   int *value, char *warning, size_t size);

// The same, read from the ini file at `ini`.
bool setting_read(setting_id id, const wchar_t *ini, int *value, char *warning,
                  size_t size);

// What tcp= asks of the Android server: TCP for 1 alone, UDP for any other
// number (tcp=2 too).
inline bool setting_serves_tcp(int tcp_value)
{
    return tcp_value == 1;
}

/*
 * A path setting whose value holds a comment (a blank, then ';'): true, with
 * a warning that quotes the value. The value stays as it is: a path may hold
 * a ';', and Windows keeps the text.
 */
bool setting_check_path(const wchar_t *section, const wchar_t *key,
                        const wchar_t *value, char *warning, size_t size);
