/*
 * The table of numeric settings and the one reader of them. The flags
 * (tcp, aimeGen, felicaGen) take any number, as their rule is "1" or
 * "nonzero"; only text that is no number is refused there.
 */
#include "common/settings.h"

#include "common/debug.h"
#include "common/profile_number.h"

#include <limits.h>
#include <stdio.h>

// Both ends are allowed, so a key setting of 0 or 0xFF is out of range and falls back to its row's
// default.
enum { key_code_min = 0x01, key_code_max = 0xFE };

// setting_read indexes this table directly with a setting_id, so the rows must stay in the order
// of those ids. The numbers are the default, the minimum and the maximum; the two flags are clamp
// and hex. Clamp decides what an out-of-range number becomes: max_phones=100 is pulled to 64,
// while port=70000 goes back to 52468.
const setting_row setting_rows[setting_count] = {
    {L"io3", L"test", 0x31, key_code_min, key_code_max, false, true},
    {L"io3", L"service", 0x32, key_code_min, key_code_max, false, true},
    {L"io3", L"coin", 0x33, key_code_min, key_code_max, false, true},
    {L"io3", L"ir", 0x20, key_code_min, key_code_max, false, true},
    {L"strumlight", L"tcp", 1, INT_MIN, INT_MAX, false, false},
    {L"strumlight", L"port", 52468, 1, 65535, false, false},
    {L"strumlight", L"max_phones", 8, 1, 64, true, false},
    {L"aime", L"aimeGen", 1, INT_MIN, INT_MAX, false, false},
    {L"aime", L"felicaGen", 0, INT_MIN, INT_MAX, false, false},
    {L"aime", L"scan", 0x0D, key_code_min, key_code_max, false, true},
};

enum { setting_text_size = 128 };

static bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// After the number only a comment may follow: "52468 ; the port" is 52468.
static bool only_a_comment_follows(const wchar_t *rest)
{
    while (is_blank(*rest))
        rest++;
    return *rest == L'\0' || *rest == L';';
}

// Returns `out` so that it can stand as an argument of snprintf; two calls within one such
// statement need separate buffers.
static const char *number_text(const setting_row *row, int value, char *out,
                               size_t size)
{
    snprintf(out, size, row->hex ? "0x%02X" : "%d", value);
    return out;
}

// "[section] key="text" <why>: using <value>"
static void write_warning(const setting_row *row, const wchar_t *text,
                          const char *why, int used, char *warning, size_t size)
{
    // One buffer for each text, since all four must still be intact when snprintf reads them.
    char section[64], key[64], shown[log_text_size], value[16];
    snprintf(warning, size, "[%s] %s=\"%s\" %s: using %s",
             wide_text_for_log(row->section, section, sizeof(section)),
             wide_text_for_log(row->key, key, sizeof(key)),
             wide_text_for_log(text, shown, sizeof(shown)), why,
             number_text(row, used, value, sizeof(value)));
}

// `number` is the value Windows read and `text` the raw setting, which shows whether that number
// can be believed. `*value` is set on every path; the result is true exactly when a warning was
// written.
bool setting_value(const setting_row *row, const wchar_t *text, int number,
                   int *value, char *warning, size_t size)
{
    warning[0] = '\0';
    *value = number;
    if (text[0] == L'\0')
        return false; // a missing or empty key: the default, as Windows gives
    size_t length = wcslen(text);
    profile_number parsed = profile_number_parse(text, length);
    // Windows stops quietly at the first odd character, so "12abc" arrives as 12; the text left
    // after the digits exposes it, and the default is used.
    if (!parsed.has_digits || !only_a_comment_follows(text + parsed.end)) {
        *value = row->default_value;
        write_warning(row, text, "is not a number", *value, warning, size);
        return true;
    }
    // This must come before the range check, because a wrapped number can look valid: 4294967297
    // arrives as 1, which max_phones would accept. The direction is lost too, so the sign in the
    // text picks the limit, here 64.
    if (parsed.overflow) {
        bool negative = text[0] == L'-';
        *value = !row->clamp ? row->default_value : negative ? row->min : row->max;
        write_warning(row, text, "is not a 32-bit number", *value, warning, size);
        return true;
    }
    if (number >= row->min && number <= row->max)
        return false;
    *value = !row->clamp ? row->default_value : number < row->min ? row->min : row->max;
    char why[96], low[16], high[16];
    snprintf(why, sizeof(why), "is outside %s to %s",
             number_text(row, row->min, low, sizeof(low)),
             number_text(row, row->max, high, sizeof(high)));
    write_warning(row, text, why, *value, warning, size);
    return true;
}

bool setting_read(setting_id id, const wchar_t *ini, int *value, char *warning,
                  size_t size)
{
    const setting_row *row = &setting_rows[id];
    wchar_t text[setting_text_size];
    // The empty fallback makes a missing key give empty text, while the number read below falls
    // back to the row's default; setting_value then passes that default on without a warning.
    GetPrivateProfileStringW(row->section, row->key, L"", text, setting_text_size, ini);
    int number = (int)GetPrivateProfileIntW(row->section, row->key,
                                            row->default_value, ini);
    return setting_value(row, text, number, value, warning, size);
}

bool setting_check_path(const wchar_t *section, const wchar_t *key,
                        const wchar_t *value, char *warning, size_t size)
{
    warning[0] = '\0';
    const wchar_t *semicolon = wcschr(value, L';');
    // Only a semicolon at the start or after a blank counts: "C:\a;b.dll" passes, "C:\a.dll ;
    // note" is reported. Testing for the start first keeps semicolon[-1] inside the text.
    while (semicolon != NULL && (semicolon == value || !is_blank(semicolon[-1])))
        semicolon = wcschr(semicolon + 1, L';');
    if (semicolon == NULL)
        return false;
    char shown_section[64], shown_key[64], shown[log_text_size];
    snprintf(warning, size,
             "[%s] %s=\"%s\" holds a comment: the whole text is the path; "
             "a comment must stand on a line of its own",
             wide_text_for_log(section, shown_section, sizeof(shown_section)),
             wide_text_for_log(key, shown_key, sizeof(shown_key)),
             wide_text_for_log(value, shown, sizeof(shown)));
    return true;
}
