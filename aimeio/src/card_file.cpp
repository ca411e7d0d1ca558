#include "aimeio/src/card_file.h"

#include "aimeio/src/card_text.h"

#include "common/settings.h"

const wchar_t card_default_aime_path[] = L"DEVICE\\aime.txt";
const wchar_t card_default_felica_path[] = L"DEVICE\\felica.txt";

void card_settings_read_paths(card_reader_settings *cfg, const wchar_t *ini)
{
    GetPrivateProfileStringW(L"aime", L"aimePath", card_default_aime_path, cfg->aime_id_file,
                             card_id_path_size, ini);
    GetPrivateProfileStringW(L"aime", L"felicaPath", card_default_felica_path,
                             cfg->felica_id_file, card_id_path_size, ini);
}

static int read_number(setting_id id, const wchar_t *ini, card_setting_warning *warn)
{
    int value;
    char warning[setting_warning_size];
    if (setting_read(id, ini, &value, warning, sizeof(warning)) && warn != NULL)
        warn(warning);
    return value;
}

void card_settings_read_numbers(card_reader_settings *cfg, const wchar_t *ini,
                                card_setting_warning *warn)
{
    cfg->make_felica_idm = read_number(setting_felica_gen, ini, warn) != 0;
    cfg->make_aime_id = read_number(setting_aime_gen, ini, warn) != 0;
    cfg->scan_key = (uint8_t)read_number(setting_scan, ini, warn);
}

// What may stand between the bytes: white space, and the dashes of a card
// number printed in groups.
static bool is_separator(long c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           c == '-';
}

static int hex_digit_value(long c)
{
    if (c >= '0' && c <= '9')
        return (int)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (int)(c - 'A' + 10);
    return -1;
}

/*
 * One byte of one or two hexadecimal digits, after any separators. Returns
 * what fscanf's "%02x " would for a file of digits and white space: 1 for a
 * byte, -1 at the end of the file, 0 where something else stands (left as
 * the next character). Unlike fscanf's %x it takes no sign and no "0x":
 * those would read as another card. `digits` counts the digits taken.
 */
static int read_hex_byte(card_text *text, uint8_t *byte, unsigned *digits)
{
    while (is_separator(card_text_peek(text)))
        card_text_take(text);
    long c = card_text_peek(text);
    if (c < 0)
        return -1;
    int high = hex_digit_value(c);
    if (high < 0)
        return 0;
    card_text_take(text);
    ++*digits;
    int low = hex_digit_value(card_text_peek(text));
    if (low < 0) {
        *byte = (uint8_t)high;
        return 1;
    }
    card_text_take(text);
    ++*digits;
    *byte = (uint8_t)(high * 16 + low);
    return 1;
}

static void why_unreadable(card_text *text, int read, unsigned digits, size_t nbytes,
                           char reason[card_file_reason_size])
{
    if (read < 0) {
        snprintf(reason, card_file_reason_size, "the file holds %u digit%s, %u are needed",
                 digits, digits == 1 ? "" : "s", (unsigned)(2 * nbytes));
        return;
    }
    char shown[card_text_shown_size];
    card_text_show(card_text_peek(text), shown);
    snprintf(reason, card_file_reason_size, "line %u, column %u: %s is no hexadecimal digit",
             text->line, text->column, shown);
}

HRESULT card_file_read(FILE *file, uint8_t *bytes, size_t nbytes, card_file_failure *failure)
{
    memset(bytes, 0, nbytes);
    card_text text;
    card_text_start(&text, file);
    unsigned digits = 0;
    for (size_t i = 0; i < nbytes; ++i) {
        int read = read_hex_byte(&text, &bytes[i], &digits);
        if (read != 1) {
            failure->index = (int)i;
            failure->value = read;
            why_unreadable(&text, read, digits, nbytes, failure->reason);
            failure->digits = digits;
            return E_FAIL;
        }
    }
    failure->digits = digits;
    return S_OK;
}

bool card_file_replaceable(FILE *file, char reason[card_file_reason_size])
{
    long size = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
    rewind(file);
    if (size < 0 || size > card_file_most_bytes) {
        snprintf(reason, card_file_reason_size,
                 "a card ID file is at most %d bytes, and this one is larger",
                 card_file_most_bytes);
        return false;
    }
    card_text text;
    card_text_start(&text, file);
    long c;
    while ((c = card_text_peek(&text)) >= 0 && (is_separator(c) || hex_digit_value(c) >= 0))
        card_text_take(&text);
    if (c < 0)
        return true;
    char character[card_text_shown_size];
    card_text_show(c, character);
    snprintf(reason, card_file_reason_size,
             "a card ID file holds only hexadecimal digits, spaces, tabs, line ends and "
             "dashes, and this one holds %s at line %u, column %u",
             character, text.line, text.column);
    return false;
}

bool card_file_blank(FILE *file)
{
    card_text text;
    card_text_start(&text, file);
    while (is_separator(card_text_peek(&text)))
        card_text_take(&text);
    return card_text_peek(&text) < 0;
}
