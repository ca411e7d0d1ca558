// The 32-bit controller under Wine without a usable libimobiledevice beside
// it: in a folder of its own, with no iOS DLL or with another DLL under the
// library's name. The iOS server logs why it is off; the Android phone
// still plays. With the real DLLs beside it, the other Wine tests load them.
#include "tests/wine/wine_fixture.h"

namespace {

struct library_case {
    const char *name;
    const char *under_the_library_name; // a DLL of the build copied as it; null: none
    const char *line;
};

const library_case library_cases[] = {
    {"no_ios_dlls", nullptr,
     "[iOS:ERROR] Cannot load libimobiledevice-1.0.dll: error 126, iOS devices are off"},
    {"another_dll", "libplist-2.0.dll",
     "[iOS:ERROR] libimobiledevice-1.0.dll has no idevice_event_subscribe: error 127, "
     "iOS devices are off"},
};

void PrintTo(const library_case &c, std::ostream *out)
{
    *out << c.name;
}

class wine_ios_library : public wine_fixture,
                         public ::testing::WithParamInterface<library_case> {
protected:
    void lay_out(void) override
    {
        std::string modules = dir + "/modules";
        programs = {STRUMLIGHT_WINE_PREFIX,
                    STRUMLIGHT_WIN32_HOST, modules + "/chuniio_strumlight.dll",
                    STRUMLIGHT_WIN64_HOST, STRUMLIGHT_WIN64_AIMEIO,
                    STRUMLIGHT_DEBUG_MONITOR,
                    "controller", "card_reader"};
        std::filesystem::create_directories(modules);
        std::filesystem::copy_file(STRUMLIGHT_WIN32_CHUNIIO, programs.chuniio);
        if (const char *dll = GetParam().under_the_library_name) {
            std::string built = std::filesystem::path(STRUMLIGHT_WIN32_CHUNIIO).parent_path() / dll;
            std::filesystem::copy_file(built, modules + "/libimobiledevice-1.0.dll");
        }
    }
};

TEST_P(wine_ios_library, ios_is_off_and_an_android_phone_plays)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    ASSERT_NO_FATAL_FAILURE(start_listening_controller(true, port, "000000"));
    EXPECT_TRUE(logged(controller, GetParam().line)) << log_of(controller);
    EXPECT_FALSE(logged_before(controller, "Waiting for iDevices")) << log_of(controller);

    ASSERT_NO_FATAL_FAILURE(connect_phone(port, true));
    send(phone_inp(1, input_with(0x30)));
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(input_with(0x30))))
        << log_of(controller);
}

INSTANTIATE_TEST_SUITE_P(wine, wine_ios_library, ::testing::ValuesIn(library_cases),
                         [](const ::testing::TestParamInfo<library_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
