/*
 * The card reader module. It has no reader device: each poll reports the
 * card that a phone holds to its own reader (from the shared buffer), or, on
 * a scan request from the phone or while the scan key is down, the card ID
 * kept in a small text file, made at random into that file when it cannot be
 * read (and could be a card ID file: no other file is ever replaced). Of
 * its own it starts no thread and takes no lock, but a line it logs goes
 * through the log's queue, which does both; the mapping is never closed.
 */
#include "aimeio/src/aimeio.h"

#include "aimeio/src/card_file.h"

#include "common/check.h"
#include "common/debug.h"
#include "common/settings.h"
#include "common/shm_mapping.h"

#include "strumlight_version.h"

#include <atomic>

shared_buffer *aime_io_file_mapping;
static HANDLE mapping_handle;
static card_reader_settings settings;
static uint8_t aime_io_aime_id[10];
static uint8_t felica_idm[8];
static bool aime_id_found;
static bool felica_idm_found;
enum { full_path_size = 2 * card_id_path_size };
// The missing folder last told of, since the last card ID file was made.
static wchar_t missing_folder_told[full_path_size];

/* Settings and card ID files */

// A comment after a path becomes part of it; the player is told so.
static void check_path(const wchar_t *key, const wchar_t *path)
{
    char warning[setting_warning_size];
    if (setting_check_path(L"aime", key, path, warning, sizeof(warning)))
        dprintf("AimeIO DLL: %s\n", warning);
}

// A wrong value of a setting gives way to its default; the player is told so.
static void log_setting_warning(const char *warning)
{
    dprintf("AimeIO DLL: %s\n", warning);
}

void load_card_reader_settings(card_reader_settings *cfg, const wchar_t *filename)
{
    CHECK(cfg != NULL);
    CHECK(filename != NULL);

    card_settings_read_paths(cfg, filename);
    dprintf("NFC: felicaPath GetLastError %lx\n", (unsigned long)GetLastError());
    check_path(L"aimePath", cfg->aime_id_file);
    check_path(L"felicaPath", cfg->felica_id_file);
    card_settings_read_numbers(cfg, filename, log_setting_warning);
}

HRESULT read_card_id(FILE *file, const wchar_t *path, uint8_t *bytes,
                     size_t nbytes)
{
    card_file_failure failure;
    if (card_file_read(file, bytes, nbytes, &failure) == S_OK)
        return S_OK;
    char shown[log_text_size];
    wide_text_for_log(path, shown, sizeof(shown));
    dprintf("AimeIO DLL: %s: fscanf[%i] failed: %i\n", shown, failure.index,
            failure.value);
    dprintf("AimeIO DLL: %s: %s\n", shown, failure.reason);
    return E_FAIL;
}

// Binary: the runtime's text mode would end the file at a Ctrl-Z byte.
HRESULT read_card_id_file(const wchar_t *path, uint8_t *bytes, size_t nbytes)
{
    FILE *file = _wfopen(path, L"rb");
    if (file == NULL)
        return S_FALSE;
    HRESULT hr = read_card_id(file, path, bytes, nbytes);
    fclose(file);
    return hr;
}

// The messages name the file as the system will find it, whatever folder
// the game runs in; `name` points at its last part (null: none).
static bool full_path(const wchar_t *path, wchar_t full[full_path_size],
                      wchar_t **name)
{
    DWORD length = GetFullPathNameW(path, full_path_size, full, name);
    return length > 0 && length < full_path_size;
}

// The runtime makes no folders: said once, not at every scan, and in full,
// so the player sees where it belongs.
static void tell_missing_folder(const wchar_t *path)
{
    wchar_t full[full_path_size], *name;
    if (!full_path(path, full, &name) || name == NULL || name == full)
        return;
    name[-1] = L'\0';
    if (wcscmp(full, missing_folder_told) == 0)
        return;
    char shown[log_text_size];
    dprintf("AimeIO DLL: the folder %s does not exist, so no card ID file can "
            "be made there: create it\n",
            wide_text_for_log(full, shown, sizeof(shown)));
    wcscpy(missing_folder_told, full);
}

static void tell_card_file_made(const wchar_t *path)
{
    wchar_t full[full_path_size];
    char shown[log_text_size];
    wide_text_for_log(full_path(path, full, NULL) ? full : path, shown, sizeof(shown));
    dprintf("AimeIO DLL: card ID file made at %s\n", shown);
    missing_folder_told[0] = L'\0';
}

// Every digit and the line end, on the disk once the file is closed.
static bool write_digits(FILE *file, const uint8_t *bytes, size_t nbytes,
                         bool upper_case)
{
    bool written = true;
    for (size_t i = 0; i < nbytes; ++i)
        written = fprintf(file, upper_case ? "%02X" : "%02x", bytes[i]) == 2 && written;
    written = fprintf(file, "\n") == 1 && written;
    return fclose(file) == 0 && written;
}

// Text mode: the runtime turns the "\n" into the platform's line end. A
// card that did not reach the disk whole (a full one, say) is no card: the
// next scan would find the file unreadable and make another. What part of
// it was written goes again, so that it is never kept as a .bak in place
// of the player's own.
static HRESULT write_card_id_file(const wchar_t *path, const uint8_t *bytes,
                                  size_t nbytes, bool upper_case)
{
    char shown[log_text_size];
    wide_text_for_log(path, shown, sizeof(shown));
    FILE *file = _wfopen(path, L"w");
    if (file == NULL) {
        int err = errno;
        dprintf("AimeIO DLL: %s: fopen failed: %i\n", shown, err);
        if (err == ENOENT)
            tell_missing_folder(path);
        return E_FAIL;
    }
    if (!write_digits(file, bytes, nbytes, upper_case)) {
        dprintf("AimeIO DLL: %s: could not write the card ID, no card made: %i\n",
                shown, errno);
        DeleteFileW(path);
        return E_FAIL;
    }
    tell_card_file_made(path);
    return S_OK;
}

// The system's random source, not a generator seeded from the clock: an ID
// must follow neither from the time its file was made nor from another
// reader's made in the same second.
static HRESULT random_bytes(uint8_t *bytes, size_t nbytes)
{
    NTSTATUS status = BCryptGenRandom(NULL, bytes, (ULONG)nbytes,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
        dprintf("AimeIO DLL: BCryptGenRandom failed: %lx\n",
                (unsigned long)(uint32_t)status);
        return E_FAIL;
    }
    return S_OK;
}

// One decimal digit, each as likely: bytes from 250 up would favour 0 to 5.
static HRESULT random_digit(int *digit)
{
    uint8_t byte;
    do {
        if (FAILED(random_bytes(&byte, 1)))
            return E_FAIL;
    } while (byte >= 250);
    *digit = byte % 10;
    return S_OK;
}

HRESULT make_random_felica_idm(const wchar_t *path, uint8_t *bytes, size_t nbytes)
{
    CHECK(path != NULL);
    CHECK(bytes != NULL);
    CHECK(nbytes > 0);

    if (FAILED(random_bytes(bytes, nbytes)))
        return E_FAIL;
    bytes[0] &= 0x0F;

    HRESULT hr = write_card_id_file(path, bytes, nbytes, true);
    if (FAILED(hr))
        return hr;
    dprintf("AimeIO DLL: Generated random FeliCa ID\n");
    return S_OK;
}

HRESULT make_random_aime_id(const wchar_t *path, uint8_t *bytes, size_t nbytes)
{
    CHECK(path != NULL);
    CHECK(bytes != NULL);
    CHECK(nbytes > 0);

    // Twenty decimal digits, two to a byte, drawn again while the first is 3.
    do {
        for (size_t i = 0; i < nbytes; ++i) {
            int first, second;
            if (FAILED(random_digit(&first)) || FAILED(random_digit(&second)))
                return E_FAIL;
            bytes[i] = (uint8_t)(first * 16 + second);
        }
    } while ((bytes[0] >> 4) == 3);

    HRESULT hr = write_card_id_file(path, bytes, nbytes, false);
    if (FAILED(hr))
        return hr;
    dprintf("AimeIO DLL: Generated random AiMe ID\n");
    return S_OK;
}

// Only what could be a card ID file is ever replaced (card_file_replaceable).
static bool may_replace(const wchar_t *path)
{
    char shown[log_text_size];
    wide_text_for_log(path, shown, sizeof(shown));
    FILE *file = _wfopen(path, L"rb");
    if (file == NULL) {
        dprintf("AimeIO DLL: %s: left as it is, no new card made: it cannot be "
                "read again: %i\n", shown, errno);
        return false;
    }
    char reason[card_file_reason_size];
    bool replaceable = card_file_replaceable(file, reason);
    fclose(file);
    if (!replaceable)
        dprintf("AimeIO DLL: %s: left as it is, no new card made: %s\n", shown, reason);
    return replaceable;
}

// A file that cannot be opened to look counts as holding something: it is
// then kept (or, failing that, not replaced) rather than lost.
static bool file_has_content(const wchar_t *path)
{
    FILE *file = _wfopen(path, L"rb");
    if (file == NULL)
        return true;
    bool has_content = !card_file_blank(file);
    fclose(file);
    return has_content;
}

// A card ID file that does not read may still hold the player's own ID (a
// typo in a hand-written one, say). It is kept as "<path>.bak", in one step
// that replaces an older copy, before a new ID takes its place; if it cannot
// be kept, it is not replaced. An empty file, or one of blank lines or a
// byte order mark alone, has nothing to keep, and must not replace an older
// copy.
static HRESULT keep_unreadable_file(const wchar_t *path)
{
    if (!file_has_content(path))
        return S_OK;

    wchar_t backup[card_id_path_size + 4];
    size_t length = wcslen(path);
    CHECK(length < card_id_path_size);
    wmemcpy(backup, path, length);
    wmemcpy(backup + length, L".bak", 5);

    char shown[log_text_size], shown_backup[log_text_size];
    wide_text_for_log(path, shown, sizeof(shown));
    wide_text_for_log(backup, shown_backup, sizeof(shown_backup));
    if (!MoveFileExW(path, backup, MOVEFILE_REPLACE_EXISTING)) {
        dprintf("AimeIO DLL: %s: could not keep the unreadable file as %s: %lu\n",
                shown, shown_backup, (unsigned long)GetLastError());
        return E_FAIL;
    }
    dprintf("AimeIO DLL: %s: unreadable, kept as %s\n", shown, shown_backup);
    return S_OK;
}

/* Exports */

uint16_t aime_io_get_api_version(void)
{
    return 0x0100;
}

HRESULT aime_io_init(void)
{
    // A player's log then says which build runs.
    dprintf("AimeIO DLL: aimeio_strumlight " STRUMLIGHT_VERSION_TEXT "\n");
    load_card_reader_settings(&settings, L".\\segatools.ini");
    aime_io_init_shared_memory();
    return S_OK;
}

void aime_io_init_shared_memory(void)
{
    if (aime_io_file_mapping != NULL)
        return;
    // On failure nothing stays open and the pointer stays null.
    map_shared_buffer(&mapping_handle, &aime_io_file_mapping);
}

struct phone_card {
    uint8_t type;
    uint8_t id[10];
};

enum {
    card_copy_attempts = 3,
    changing_card_type = 0xFF, // no card's type: the poll ends with none
};

/*
 * The phone's card as the controller wrote it, never half of one and half
 * of the next. The controller clears remote_card_present before it writes
 * another card and sets it (release) after, to a value of that card's own,
 * so a flag that reads the same before and after the copy vouches for it; a
 * second, equal copy guards against the value coming round again while
 * this thread was held up. False when no card lies on. A card still
 * changing after a few tries reads as an unknown type: no card this poll.
 */
static bool copy_phone_card(shared_buffer *buffer, phone_card *card)
{
    std::atomic_ref<uint8_t> present(buffer->remote_card_present);
    for (int attempt = 0; attempt < card_copy_attempts; ++attempt) {
        uint8_t before = present.load(std::memory_order_acquire);
        if (before == 0)
            return false;
        phone_card again;
        card->type = buffer->remote_card_type;
        memcpy(card->id, buffer->remote_card_id, sizeof(card->id));
        std::atomic_thread_fence(std::memory_order_acquire);
        again.type = buffer->remote_card_type;
        memcpy(again.id, buffer->remote_card_id, sizeof(again.id));
        std::atomic_thread_fence(std::memory_order_acquire);
        if (present.load(std::memory_order_relaxed) == before &&
            memcmp(card, &again, sizeof(again)) == 0)
            return true;
    }
    card->type = changing_card_type;
    return true;
}

// True when a card lies on the phone's reader; a type other than AiMe (0)
// or FeliCa (1) is no card, but still ends the poll.
static bool take_phone_card(void)
{
    shared_buffer *buffer = aime_io_file_mapping;
    phone_card card;
    if (buffer == NULL || !copy_phone_card(buffer, &card))
        return false;
    if (card.type == 0) {
        memcpy(aime_io_aime_id, card.id, sizeof(aime_io_aime_id));
        aime_id_found = true;
    } else if (card.type == 1) {
        memcpy(felica_idm, card.id, sizeof(felica_idm));
        felica_idm_found = true;
    }
    return true;
}

// The phone's scan request counts once and is consumed; the key counts at
// every poll while it is down.
static bool scan_triggered(void)
{
    shared_buffer *buffer = aime_io_file_mapping;
    if (buffer != NULL && buffer->card_scan_request != 0) {
        buffer->card_scan_request = 0;
        return true;
    }
    return (GetAsyncKeyState(settings.scan_key) & 0x8000) != 0;
}

typedef HRESULT make_random_id(const wchar_t *path, uint8_t *bytes, size_t nbytes);

// The ID in the card file at `path`; when the file does not read and `make`
// is on, a new ID made into it, the unreadable file kept first, unless it is
// no card ID file at all.
static HRESULT card_id_from_file(const wchar_t *path, uint8_t *bytes,
                                 size_t nbytes, bool make, make_random_id *generate)
{
    HRESULT hr = read_card_id_file(path, bytes, nbytes);
    if (hr == S_OK || !make)
        return hr;
    if (hr == E_FAIL && (!may_replace(path) || FAILED(keep_unreadable_file(path))))
        return E_FAIL;
    return generate(path, bytes, nbytes);
}

HRESULT aime_io_nfc_poll(uint8_t unit)
{
    if (unit != 0)
        return S_OK;

    aime_id_found = false;
    felica_idm_found = false;
    if (take_phone_card() || !scan_triggered())
        return S_OK;

    // With AiMe generation on, the FeliCa ID file is never tried.
    HRESULT hr = card_id_from_file(settings.aime_id_file, aime_io_aime_id,
                                   sizeof(aime_io_aime_id),
                                   settings.make_aime_id, make_random_aime_id);
    if (hr == S_OK) {
        aime_id_found = true;
        return S_OK;
    }
    if (settings.make_aime_id)
        return hr;

    hr = card_id_from_file(settings.felica_id_file, felica_idm,
                           sizeof(felica_idm), settings.make_felica_idm,
                           make_random_felica_idm);
    if (hr == S_OK) {
        felica_idm_found = true;
        return S_OK;
    }
    // A file that cannot be read without generation is no card, not a failure.
    return settings.make_felica_idm ? hr : S_OK;
}

HRESULT aime_io_nfc_get_aime_id(uint8_t unit, uint8_t *luid, size_t luid_size)
{
    CHECK(luid != NULL);
    CHECK(luid_size == sizeof(aime_io_aime_id));

    if (unit != 0 || !aime_id_found)
        return S_FALSE;
    memcpy(luid, aime_io_aime_id, luid_size);
    return S_OK;
}

HRESULT aime_io_nfc_get_felica_id(uint8_t unit, uint64_t *IDm)
{
    CHECK(IDm != NULL);

    if (unit != 0 || !felica_idm_found)
        return S_FALSE;
    uint64_t value = 0;
    for (uint8_t byte : felica_idm)
        value = (value << 8) | byte;
    *IDm = value;
    return S_OK;
}

void aime_io_led_set_color(uint8_t unit, uint8_t r, uint8_t g, uint8_t b)
{
    (void)unit;
    (void)r;
    (void)g;
    (void)b;
}
