// The C-runtime stand-ins: bounded formatting with the Windows results, and
// _assert's message; and the random source of bcrypt.dll.
#include "tests/support/test_support.h"

#include "compat/win32.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Turns variable arguments into the va_list that _vsnprintf_s takes, so the tests can call it like
// printf.
int format_narrow(char *buffer, size_t size, size_t count, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = _vsnprintf_s(buffer, size, count, format, args);
    va_end(args);
    return result;
}

// Here size and count are in wide characters, not bytes, which lets both tests use the same table.
int format_wide(wchar_t *buffer, size_t size, size_t count, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = _vsnwprintf_s(buffer, size, count, format, args);
    va_end(args);
    return result;
}

// One row drives both the narrow and the wide test. The size must stay below 16, because the tests
// look at buffer[size] in a 16-element array.
struct format_case {
    const char *name;
    size_t size, count;
    const char *text;
    int result;
    const char *kept;
};

// The text is formatted through "%s"; size is the buffer's, count the most
// characters to write.
const format_case format_cases[] = {
    {"fits", 10, _TRUNCATE, "hello", 5, "hello"},
    {"fits with the terminator exactly", 6, _TRUNCATE, "hello", 5, "hello"},
    {"one too long is cut", 5, _TRUNCATE, "hello", -1, "hell"},
    {"count below the size cuts at count", 10, 3, "hello", -1, "hel"},
    {"count equal to the length", 10, 5, "hello", 5, "hello"},
    {"count zero with text", 10, 0, "hello", -1, ""},
    {"count zero, empty text", 10, 0, "", 0, ""},
    {"empty text", 1, _TRUNCATE, "", 0, ""},
    {"room of one byte", 1, _TRUNCATE, "x", -1, ""},
};

TEST(compat_runtime, vsnprintf_s_cuts_and_reports_minus_one)
{
    for (const format_case &c : format_cases) {
        char buffer[16];
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(format_narrow(buffer, c.size, c.count, "%s", c.text), c.result) << c.name;
        EXPECT_STREQ(buffer, c.kept) << c.name;
        // With size 5, "hello" leaves "hell" and its terminator in elements 0 to 4, so element 5
        // must still hold the filler.
        EXPECT_EQ(buffer[c.size], '#') << c.name << ": wrote past the buffer";
    }
}

TEST(compat_runtime, vsnwprintf_s_cuts_and_reports_minus_one)
{
    for (const format_case &c : format_cases) {
        // Widens one character at a time, which is enough because the table holds plain ASCII.
        std::wstring text(c.text, c.text + strlen(c.text));
        std::wstring kept(c.kept, c.kept + strlen(c.kept));
        wchar_t buffer[16];
        wmemset(buffer, L'#', 16);
        // "%ls" names a wide string argument explicitly; a plain "%s" means a narrow one in
        // standard C wide formatting.
        EXPECT_EQ(format_wide(buffer, c.size, c.count, L"%ls", text.c_str()), c.result)
            << c.name;
        EXPECT_EQ(std::wstring(buffer), kept) << c.name;
        EXPECT_EQ(buffer[c.size], L'#') << c.name << ": wrote past the buffer";
    }
}

TEST(compat_runtime, localtime_keeps_one_result_per_thread)
{
    time_t here = 86400 * 365;      // 1971
    // 30 years of 365 days leave out the 7 leap days, so this falls on 25 December 1999. No time
    // zone can bring the two years together.
    time_t there = 86400 * 365 * 30; // 1999
    struct tm *mine = localtime(&here);
    ASSERT_NE(mine, nullptr);
    // Kept as a number, since `mine` points to storage that a later call could overwrite.
    int year = mine->tm_year;
    int other_year = -1;
    std::thread([&] { other_year = localtime(&there)->tm_year; }).join();
    // Without two different years, the check below would pass even if the threads shared one
    // result.
    EXPECT_NE(other_year, year);
    EXPECT_EQ(mine->tm_year, year) << "another thread's call overwrote the result";
}

TEST(compat_runtime, assert_prints_expression_and_path_then_aborts)
{
    // The expected text is a regular expression matched against the child process's error output,
    // hence the escaped dot.
    EXPECT_DEATH(_assert("count > 0", "chuniio/src/example.cpp", 12),
                 "Assertion failed: count > 0, file chuniio/src/example\\.cpp, line 12");
}

// A buffer larger than one getrandom call may hand out is filled to its end;
// what the stand-in does not offer is refused as Windows refuses it.
TEST(compat_runtime, random_source_fills_every_byte_or_refuses)
{
    // 40 MiB is above the 33554431 bytes that one getrandom call returns at most, so filling it
    // takes more than one call.
    std::vector<uint8_t> bytes(40u << 20, 0);
    ASSERT_EQ(BCryptGenRandom(NULL, bytes.data(), (ULONG)bytes.size(),
                              BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              STATUS_SUCCESS);
    // Random data has about 4096 / 256 = 16 zero bytes here, far below the limit of 100; an
    // unfilled tail would count 4096.
    size_t zeros = std::count(bytes.end() - 4096, bytes.end(), 0);
    EXPECT_LT(zeros, 100u) << "the last bytes were left unfilled";

    uint8_t byte = 0;
    int handle = 1;
    EXPECT_EQ(BCryptGenRandom(&handle, &byte, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptGenRandom(NULL, &byte, 1, 0), STATUS_INVALID_PARAMETER);
    // A null buffer is accepted when the length is 0, since there is nothing to write.
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptGenRandom(NULL, NULL, 0, BCRYPT_USE_SYSTEM_PREFERRED_RNG)));
}

} // namespace
