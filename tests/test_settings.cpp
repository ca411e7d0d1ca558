// The numeric settings' reader: what each value reads as and the warning a
// wrong one gives (the table is shared with the ini probe under Wine), and
// the comment check of a path setting.
#include "tests/support/test_support.h"

#include "tests/support/setting_cases.h"

namespace {

class settings : public sandbox_test {};

TEST_F(settings, each_value_reads_as_the_table_says)
{
    for (const setting_case &c : setting_cases) {
        write_ini(c.ini);
        int value = -12345;
        char warning[setting_warning_size];
        bool warned = setting_read(c.id, L".\\segatools.ini", &value, warning, sizeof(warning));
        EXPECT_EQ(value, c.expected) << c.name;
        EXPECT_STREQ(warning, c.warning) << c.name;
        EXPECT_EQ(warned, c.warning[0] != '\0') << c.name;
    }
}

TEST_F(settings, without_a_file_every_setting_is_its_default)
{
    for (int id = 0; id < setting_count; ++id) {
        int value = -12345;
        char warning[setting_warning_size];
        EXPECT_FALSE(setting_read((setting_id)id, L".\\nothere.ini", &value, warning,
                                  sizeof(warning)));
        EXPECT_EQ(value, setting_rows[id].default_value) << id;
    }
}

struct path_case {
    const wchar_t *value;
    const char *warning;
};

TEST_F(settings, a_comment_after_a_path_is_named_and_the_path_kept)
{
    const path_case cases[] = {
        {L"DEVICE\\aime.txt", ""},
        {L"cards;2\\aime.txt", ""}, // a ';' inside a name is a name
        {L"DEVICE\\aime.txt ; my card",
         "[aime] aimePath=\"DEVICE\\aime.txt ; my card\" holds a comment: the whole "
         "text is the path; a comment must stand on a line of its own"},
        {L"a;b\\aime.txt\t;mine",
         "[aime] aimePath=\"a;b\\aime.txt\t;mine\" holds a comment: the whole "
         "text is the path; a comment must stand on a line of its own"},
    };
    for (const path_case &c : cases) {
        char warning[setting_warning_size];
        bool warned = setting_check_path(L"aime", L"aimePath", c.value, warning, sizeof(warning));
        EXPECT_STREQ(warning, c.warning);
        EXPECT_EQ(warned, c.warning[0] != '\0');
    }
}

} // namespace
