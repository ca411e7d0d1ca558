/*
 * The card ID files' rules: the settings of section "aime" that name the two
 * files and say whether a missing or unreadable one is made anew, reading a
 * file into a card ID or into the reason it does not read, and which files a
 * new card may replace. The card reader and strumlight-monitor's setup check
 * both use them, so that the check says what the card reader will do.
 * Nothing here logs: each caller words its own message around the reasons.
 */
#pragma once

#include "compat/win32.h"

#include <stddef.h>
#include <stdint.h>

enum { card_id_path_size = 260 }; // wide characters, terminator included

struct card_reader_settings {
    wchar_t aime_id_file[card_id_path_size];
    wchar_t felica_id_file[card_id_path_size];
    bool make_felica_idm;
    bool make_aime_id;
    uint8_t scan_key; // Win32 virtual-key code
};

// aimePath and felicaPath of `ini` as Windows reads them (a comment after
// the path stays part of it, "aimePath=" is an empty path), these defaults
// when missing. A relative path is opened from the game's working folder.
extern const wchar_t card_default_aime_path[];   // DEVICE\aime.txt
extern const wchar_t card_default_felica_path[]; // DEVICE\felica.txt
void card_settings_read_paths(card_reader_settings *cfg, const wchar_t *ini);

// felicaGen, aimeGen and scan, in that order. A wrong value gives way to its
// default, and its warning is handed to `warn` (NULL: dropped).
typedef void card_setting_warning(const char *warning);
void card_settings_read_numbers(card_reader_settings *cfg, const wchar_t *ini,
                                card_setting_warning *warn);

/*
 * A card ID file holds the ID's bytes in hexadecimal, first byte first, each
 * one or two digits, upper or lower case; spaces, tabs, line ends and dashes
 * may stand between them, and whatever follows the last byte is ignored. It
 * is UTF-8 (with or without its byte order mark) or UTF-16 with its mark
 * (aimeio/src/card_text.h).
 */
enum { card_file_reason_size = 160 };
struct card_file_failure {
    int index; // of the byte that did not read
    int value; // fscanf's "%02x " there: -1 at the end of the file, 0 elsewhere
    // "the file holds 18 digits, 20 are needed", or
    // "line 3, column 11: 'O' is no hexadecimal digit"
    char reason[card_file_reason_size];
    // The digits taken, on success too: fewer than 2 * nbytes when a digit
    // stood alone as a byte, as a group that lost a digit does.
    unsigned digits;
};

// S_OK: all nbytes read; E_FAIL: a byte cannot be read (the bytes before it
// are kept, the rest are zero), `failure` says which and why. `file` is open
// in binary mode: the runtime's text mode would end it at a Ctrl-Z byte.
HRESULT card_file_read(FILE *file, uint8_t *bytes, size_t nbytes, card_file_failure *failure);

enum { card_file_most_bytes = 1024 }; // larger, a file is no card ID file

// Whether a new card may replace an unreadable file: only a small file of
// nothing but digits, separators and a byte order mark could be a card ID
// file. Any other file named as the card file (aimePath=segatools.ini, say)
// is the player's own; `reason` then says why it stays ("a card ID file is
// at most 1024 bytes, and this one is larger", ...).
bool card_file_replaceable(FILE *file, char reason[card_file_reason_size]);

// Whether the file holds nothing but separators and a byte order mark, as
// an editor saves a card ID file emptied of its digits.
bool card_file_blank(FILE *file);
