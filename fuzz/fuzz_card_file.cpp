/*
 * Fuzzes the card ID file reader against the C runtime's own "%02x " scan,
 * which the reader replaces: on a file in which every dash is a blank and
 * every '+', 'x' and 'X' a letter beyond f, the runtime reads exactly the
 * digits a person wrote, so there the two must agree on every byte, on the
 * result and on the index and value of the failure message. The reader
 * itself sees the file as it is: a dash must read as a blank, and a sign or
 * a "0x" as no digit at all, never as another card.
 */
#include "fuzz/fuzz_support.h"

#include "aimeio/src/aimeio.h"

#include <string>

static std::string last_message;

static void keep_debug_output(const char *text)
{
    last_message = text;
}

// What fscanf's %x takes beyond digits and white space becomes a plain
// non-digit; a dash becomes the blank the reader reads it as.
static std::string as_plain_digits(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    for (char &c : text) {
        if (c == '-')
            c = ' ';
        else if (c == '+' || c == 'x' || c == 'X')
            c = 'G';
    }
    return text;
}

struct card_read {
    HRESULT result;
    uint8_t bytes[10];
    std::string message;
};

static FILE *open_text(const std::string &text)
{
    return fmemopen((void *)text.data(), text.size(), "r");
}

static card_read read_with_module(const std::string &text, size_t nbytes)
{
    card_read read = {};
    FILE *file = open_text(text);
    last_message.clear();
    read.result = read_card_id(file, L"card.txt", read.bytes, nbytes);
    read.message = last_message;
    fclose(file);
    return read;
}

static card_read read_with_runtime(const std::string &text, size_t nbytes)
{
    card_read read = {};
    FILE *file = open_text(text);
    for (size_t i = 0; i < nbytes; ++i) {
        unsigned value;
        int fields = fscanf(file, "%02x ", &value);
        if (fields != 1) {
            read.result = E_FAIL;
            read.message = "AimeIO DLL: card.txt: fscanf[" + std::to_string(i) +
                           "] failed: " + std::to_string(fields) + "\n";
            break;
        }
        read.bytes[i] = (uint8_t)value;
    }
    fclose(file);
    return read;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) // fmemopen needs a byte; the empty file is a unit test
        return 0;
    compat_set_debug_output_hook(keep_debug_output);
    std::string text((const char *)data, size);
    std::string plain = as_plain_digits(data, size);
    for (size_t nbytes : {(size_t)10, (size_t)8}) {
        card_read module = read_with_module(text, nbytes);
        card_read runtime = read_with_runtime(plain, nbytes);
        if (module.result != runtime.result ||
            memcmp(module.bytes, runtime.bytes, sizeof(module.bytes)) != 0 ||
            module.message != runtime.message)
            __builtin_trap();
    }
    return 0;
}
