// The built chuniio_strumlight.so, loaded privately by path and driven only
// through exports found by name, as the host framework drives the DLL. This
// is where a module whose dprintf binds to the C library's dprintf(int, ...),
// or that needs symbols from its loader, shows itself.
#include "tests/support/module_loader.h"
#include "tests/support/test_support.h"

#include "chuniio/src/export_list.h"
#include "common/module_exports.h"
#include "common/shm_layout.h"
#include "strumlight_version.h"

#include <atomic>

namespace {

struct controller_exports {
    chuni_io_exports(export_pointer)
    void (*set_async_key_state)(int vk, SHORT state);
};

std::atomic<uint8_t> slider_seen[32];

void record_slider(const uint8_t *state)
{
    for (int i = 0; i < 32; ++i)
        slider_seen[i].store(state[i]);
}

bool slider_shows(const uint8_t *expected)
{
    return wait_for_condition(
        [expected] {
            for (int i = 0; i < 32; ++i) {
                if (slider_seen[i].load() != expected[i])
                    return false;
            }
            return true;
        },
        5000);
}

class controller_module_test : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        // The test program links the stand-in too; the module must not be
        // able to borrow it, or the traps this test is for stay hidden.
        for (const char *name : {"OutputDebugStringA", "GetAsyncKeyState",
                                 "CreateFileMappingA", "_beginthreadex",
                                 "compat_set_async_key_state"})
            ASSERT_FALSE(program_offers_symbol(name)) << name;

        write_ini(controller_ini("test=0x41\nservice=0x42\ncoin=0x43\nir=0x44\n"));
        std::string error;
        module = open_module_privately(STRUMLIGHT_CHUNIIO_PATH, &error);
        ASSERT_NE(module, nullptr) << error;
    }

    bool resolve_all(controller_exports &api)
    {
        const module_export_slot names[] = {
            chuni_io_exports(export_slot)
            {"compat_set_async_key_state", (void **)&api.set_async_key_state},
        };
        return find_module_exports(module, names);
    }

    void *module = nullptr;
};

TEST_F(controller_module_test, host_calls_every_export_by_name)
{
    controller_exports api{};
    ASSERT_TRUE(resolve_all(api));

    EXPECT_EQ(api.chuni_io_get_api_version(), 0x0102);
    ASSERT_EQ(api.chuni_io_jvs_init(), S_OK);
    EXPECT_EQ(api.chuni_io_slider_init(), S_OK);
    EXPECT_EQ(api.chuni_io_led_init(), S_OK);
    uint8_t board_colours[60] = {};
    api.chuni_io_led_set_colors(0, board_colours);

    shared_buffer *block = open_session_block();
    ASSERT_NE(block, nullptr);

    uint8_t leds[96];
    for (int i = 0; i < 96; ++i)
        leds[i] = (uint8_t)(i * 3 + 1);
    api.chuni_io_slider_set_leds(leds);
    EXPECT_EQ(memcmp(block->slider_leds, leds, sizeof(leds)), 0);

    uint8_t pressure[32];
    for (int i = 0; i < 32; ++i)
        pressure[i] = (uint8_t)(255 - i);
    memcpy(block->slider_pressure, pressure, sizeof(pressure));
    api.chuni_io_slider_start(record_slider);
    EXPECT_TRUE(slider_shows(pressure));
    api.chuni_io_slider_stop();

    // The phone's test button and beam byte 0, the service key from ini.
    block->test_button = 1;
    block->air_beams[0] = 1;
    api.set_async_key_state(0x42, (SHORT)0x8000);
    uint8_t opbtn = 0, beams = 0;
    api.chuni_io_jvs_poll(&opbtn, &beams);
    EXPECT_EQ(opbtn, 0x03);
    EXPECT_EQ(beams, 0x02);

    block->coin_request = 1;
    uint16_t coins = 0;
    api.chuni_io_jvs_read_coin_counter(&coins);
    EXPECT_EQ(coins, 1);
    EXPECT_EQ(block->coin_request, 0);
    api.set_async_key_state(0x43, (SHORT)0x8000);
    api.chuni_io_jvs_read_coin_counter(&coins);
    EXPECT_EQ(coins, 2);
}

TEST_F(controller_module_test, module_messages_reach_its_own_debug_output)
{
    controller_exports api{};
    ASSERT_TRUE(resolve_all(api));
    // The first start-up may already have happened, when the cases of this
    // file share one process; the second one is the one that speaks.
    api.chuni_io_jvs_init();

    // Bound to the C library's dprintf(int, ...), this message would go to
    // a file descriptor made from the format's address, or crash.
    HRESULT second = S_OK;
    std::string text = capture_stderr([&] { second = api.chuni_io_jvs_init(); },
                                      "shared memory already exists\n");
    EXPECT_EQ(second, E_FAIL);
    EXPECT_NE(text.find("] [INFO] chuniio_strumlight " STRUMLIGHT_VERSION_TEXT "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("chuni_io_init_shared_memory: shared memory already exists\n"),
              std::string::npos)
        << text;
}

} // namespace
