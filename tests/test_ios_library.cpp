/*
 * The controller without a usable libimobiledevice: the iOS server logs one
 * line naming the DLL and the Windows error, stays off, and the rest of the
 * module runs. The stand-in's table points the DLL's name at what each case
 * needs.
 */
#include "tests/support/android_fixture.h"

#include "chuniio/src/exports.h"
#include "chuniio/src/ios_library.h"
#include "chuniio/src/ios_server.h"
#include "chuniio/src/shm.h"
#include "compat/test_hooks.h"

namespace {

struct library_case {
    const char *name;
    const char *posix_name; // what the DLL's name loads here
    const char *line;
};

const library_case library_cases[] = {
    {"missing", "/nonexistent/libimobiledevice-1.0.so.6",
     "[iOS:ERROR] Cannot load libimobiledevice-1.0.dll: error 126, iOS devices are off\n"},
    {"without_its_calls", "libc.so.6",
     "[iOS:ERROR] libimobiledevice-1.0.dll has no idevice_event_subscribe: error 127, "
     "iOS devices are off\n"},
};

void PrintTo(const library_case &c, std::ostream *out)
{
    *out << c.name;
}

class ios_library_off : public android_server_test,
                        public ::testing::WithParamInterface<library_case> {};

TEST_P(ios_library_off, logs_one_line_and_the_server_stays_off)
{
    const library_case &c = GetParam();
    compat_map_library(ios_library_name, c.posix_name);
    EXPECT_EQ(ios_server_init(&buffer), S_OK);
    EXPECT_EQ(count_debug_text(c.line), 1) << debug_text();
    EXPECT_EQ(count_debug_text("[iOS:"), 1) << debug_text();
}

TEST_P(ios_library_off, the_controller_starts_and_an_android_phone_plays)
{
    const library_case &c = GetParam();
    compat_map_library(ios_library_name, c.posix_name);
    port = free_loopback_port(SOCK_STREAM);
    write_ini("[strumlight]\nport=" + std::to_string(port) + "\n");
    ASSERT_EQ(chuni_io_jvs_init(), S_OK);
    EXPECT_EQ(count_debug_text(c.line), 1) << debug_text();
    ASSERT_TRUE(wait_for_debug_text(waiting_line(), 5000)) << debug_text();

    phone_link phone = open_phone(true);
    phone_input input{};
    input.slider[31] = 0x7F;
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, input)));
    EXPECT_TRUE(wait_for_condition(
        [] { return chuni_io_file_mapping->slider_pressure[31] == 0x7F; }, 3000))
        << debug_text();
}

INSTANTIATE_TEST_SUITE_P(ios_library, ios_library_off, ::testing::ValuesIn(library_cases),
                         [](const ::testing::TestParamInfo<library_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
