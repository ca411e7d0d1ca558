/*
 * Fuzzes the card ID file reader against the C runtime's own "%02x " scan,
 * which the reader replaces: on a file in which every dash is a blank and
 * every '+', 'x' and 'X' a letter beyond f, the runtime reads exactly the
 * digits a person wrote, so there the two must agree on every byte, on the
 * result and on the index and value of the failure message. The reader
 * itself sees the file as it is: a dash must read as a blank, and a sign or
 * a "0x" as no digit at all, never as another card. The line in words after
 * the failure must place the character where the runtime stopped, or count
 * the digits it took. And the same text saved with a byte order mark, or as
 * UTF-16 of either order, must read the same, messages and all.
 */
#include "fuzz/fuzz_support.h"

#include "aimeio/src/aimeio.h"
#include "common/debug.h"

#include <ctype.h>
#include <string>

static std::string messages;

static void keep_debug_output(const char *text)
{
    messages += text;
}

// What fscanf's %x takes beyond digits and white space becomes a plain
// non-digit; a dash becomes the blank the reader reads it as.
static std::string as_plain_digits(const std::string &text)
{
    std::string plain = text;
    for (char &c : plain) {
        if (c == '-')
            c = ' ';
        else if (c == '+' || c == 'x' || c == 'X')
            c = 'G';
    }
    return plain;
}

struct card_read {
    HRESULT result;
    uint8_t bytes[10];
    std::string message;
    long stopped_at; // runtime only: the offset of the character it stopped at
};

static FILE *open_text(const std::string &text)
{
    return fmemopen((void *)text.data(), text.size(), "r");
}

static card_read read_with_module(const std::string &text, size_t nbytes)
{
    card_read read = {};
    FILE *file = open_text(text);
    messages.clear();
    read.result = read_card_id(file, L"card.txt", read.bytes, nbytes);
    // The log's own thread hands the lines on.
    debug_output_wait_sent(5000);
    read.message = messages;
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
            read.stopped_at = ftell(file);
            break;
        }
        read.bytes[i] = (uint8_t)value;
    }
    fclose(file);
    return read;
}

static bool starts_with_mark(const std::string &text)
{
    return text.rfind("\xEF\xBB\xBF", 0) == 0 || text.rfind("\xFF\xFE", 0) == 0 ||
           text.rfind("\xFE\xFF", 0) == 0;
}

// What the line after fscanf's must begin with: the place of the character
// the runtime stopped at (its line and column in the file as it is, which
// the plain copy keeps byte for byte), and the character when it is
// printable ASCII; or, at the end, the count of all the digits.
static std::string expected_words(const std::string &text, const card_read &runtime,
                                  size_t nbytes)
{
    std::string words = "AimeIO DLL: card.txt: ";
    if (runtime.message.find("failed: -1") != std::string::npos) {
        size_t digits = 0;
        for (char c : text)
            digits += isxdigit((unsigned char)c) ? 1 : 0;
        return words + "the file holds " + std::to_string(digits) +
               (digits == 1 ? " digit, " : " digits, ") + std::to_string(2 * nbytes) +
               " are needed\n";
    }
    size_t line = 1, column = 1;
    for (long i = 0; i < runtime.stopped_at; ++i) {
        bool line_end = text[i] == '\n';
        line = line_end ? line + 1 : line;
        column = line_end ? 1 : column + 1;
    }
    words += "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
    unsigned char c = (unsigned char)text[runtime.stopped_at];
    if (c > 0x20 && c < 0x7F)
        words += std::string("'") + (char)c + "' is no hexadecimal digit\n";
    return words;
}

static bool same_read(const card_read &a, const card_read &b)
{
    return a.result == b.result && memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0 &&
           a.message == b.message;
}

static void check_against_runtime(const std::string &text)
{
    std::string plain = as_plain_digits(text);
    for (size_t nbytes : {(size_t)10, (size_t)8}) {
        card_read module = read_with_module(text, nbytes);
        card_read runtime = read_with_runtime(plain, nbytes);
        if (module.result != runtime.result ||
            memcmp(module.bytes, runtime.bytes, sizeof(module.bytes)) != 0 ||
            module.message.compare(0, runtime.message.size(), runtime.message) != 0)
            __builtin_trap();
        if (runtime.result == S_OK) {
            if (module.message != "")
                __builtin_trap();
            continue;
        }
        // One line more, beginning with what the runtime's stop shows.
        std::string words = module.message.substr(runtime.message.size());
        if (words.rfind(expected_words(text, runtime, nbytes), 0) != 0 ||
            words.find('\n') != words.size() - 1)
            __builtin_trap();
    }
}

static std::string utf16(const std::string &text, bool little_endian)
{
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : text)
        out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
}

// The input as ASCII text, then as an editor saves that text in each form.
static void check_encodings(const std::string &text)
{
    std::string ascii = text;
    for (char &c : ascii) {
        if ((unsigned char)c >= 0x80)
            c = 'G';
    }
    for (size_t nbytes : {(size_t)10, (size_t)8}) {
        card_read plain = read_with_module(ascii, nbytes);
        for (const std::string &saved :
             {"\xEF\xBB\xBF" + ascii, utf16(ascii, true), utf16(ascii, false)}) {
            if (!same_read(read_with_module(saved, nbytes), plain))
                __builtin_trap();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) // fmemopen needs a byte; the empty file is a unit test
        return 0;
    compat_set_debug_output_hook(keep_debug_output);
    std::string text((const char *)data, size);
    // A byte order mark is the module's to read; the runtime reads it as text.
    if (!starts_with_mark(text))
        check_against_runtime(text);
    check_encodings(text);
    return 0;
}
