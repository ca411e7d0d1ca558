// The file stand-ins answer as the Windows runtime and kernel32 do: text-mode
// writes end lines with CR LF, and MoveFileExW replaces its target in one step.
#include "tests/support/test_support.h"

#include "compat/win32.h"

namespace {

class compat_files : public sandbox_test {};

struct write_case {
    const char *name;
    const wchar_t *mode;
    const char *before; // null: no file
    const char *after;
};

const write_case write_cases[] = {
    {"text write", L"w", "old\n", "a\r\nb\r\n"},
    {"binary write", L"wb", nullptr, "a\nb\n"},
    {"text append", L"a", "old\n", "old\na\r\nb\r\n"},
};

TEST_F(compat_files, text_mode_writes_end_lines_with_cr_lf)
{
    write_file("dir/placeholder", "");
    for (const write_case &c : write_cases) {
        std::remove("dir/out.txt");
        if (c.before != nullptr)
            write_file("dir/out.txt", c.before);
        FILE *file = _wfopen(L"dir\\out.txt", c.mode);
        ASSERT_NE(file, nullptr) << c.name;
        fprintf(file, "a\n");
        fputs("b\n", file);
        EXPECT_EQ(fclose(file), 0) << c.name;
        EXPECT_EQ(read_file("dir/out.txt"), c.after) << c.name;
    }
}

TEST_F(compat_files, opening_in_a_missing_folder_fails_with_enoent)
{
    errno = 0;
    EXPECT_EQ(_wfopen(L"missing\\out.txt", L"w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(file_exists("missing"));
}

TEST_F(compat_files, move_replaces_an_existing_target)
{
    write_file("card.txt", "mine\n");
    write_file("card.txt.bak", "older\n");
    ASSERT_TRUE(MoveFileExW(L".\\card.txt", L".\\card.txt.bak", MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(file_exists("card.txt"));
    EXPECT_EQ(read_file("card.txt.bak"), "mine\n");
}

struct move_failure_case {
    const char *name;
    const wchar_t *from;
    DWORD flags;
    DWORD error;
};

const move_failure_case move_failure_cases[] = {
    {"missing source", L"absent.txt", MOVEFILE_REPLACE_EXISTING, ERROR_FILE_NOT_FOUND},
    {"an unused flag", L"present.txt", 0, ERROR_INVALID_PARAMETER},
};

TEST_F(compat_files, a_failed_move_reports_its_error_and_changes_nothing)
{
    write_file("present.txt", "x");
    for (const move_failure_case &c : move_failure_cases) {
        SetLastError(0);
        EXPECT_FALSE(MoveFileExW(c.from, L"target.txt", c.flags)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        EXPECT_FALSE(file_exists("target.txt")) << c.name;
    }
    EXPECT_TRUE(file_exists("present.txt"));
}

} // namespace
