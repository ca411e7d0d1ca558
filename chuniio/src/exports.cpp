/*
 * The controller module's face to the host: start-up, the polls of buttons,
 * beams and coins (from the phone's bytes in the shared buffer, falling back
 * to the keyboard), and the slider thread that hands the phone's pressures to
 * the host every millisecond. The polls and the LED calls allocate nothing
 * and take no lock; start-up maps the block and starts the servers, and the
 * slider start a thread.
 */
#include "chuniio/src/exports.h"

#include "chuniio/src/android_server.h"
#include "chuniio/src/config.h"
#include "chuniio/src/ios_server.h"
#include "chuniio/src/server_log.h"
#include "chuniio/src/shm.h"
#include "chuniio/src/status_block.h"
#include "common/debug.h"

#include "strumlight_version.h"

#include <atomic>

static controller_settings settings;
static uint16_t coin_count;
static bool coin_key_latch;
static uint8_t ir_level;
static HANDLE slider_thread;
static std::atomic<bool> slider_running;

// The host's operator-button bits and the beam byte's width.
enum { opbtn_test = 0x01, opbtn_service = 0x02, air_beam_count = 6 };

static bool key_down(uint8_t vk)
{
    return GetAsyncKeyState(vk) != 0;
}

uint16_t chuni_io_get_api_version(void)
{
    return 0x0102;
}

HRESULT chuni_io_jvs_init(void)
{
    // A player's log then says which build runs.
    server_log("[INFO] chuniio_strumlight " STRUMLIGHT_VERSION_TEXT "\n");
    load_controller_settings(&settings, L".\\segatools.ini");

    HRESULT hr = chuni_io_init_shared_memory();
    if (hr != S_OK)
        return hr;
    status_block_init();

    hr = android_server_init(chuni_io_file_mapping);
    if (hr != S_OK) {
        server_log("[ERROR] Android server intialization failed: %ld\n", (long)hr);
        return hr;
    }
    hr = ios_server_init(chuni_io_file_mapping);
    if (hr != S_OK) {
        server_log("[ERROR] iOS server initialization failed: %ld\n", (long)hr);
        return hr;
    }
    return S_OK;
}

static bool phone_or_key(uint8_t phone_byte, uint8_t vk)
{
    // The key is read only when the phone gives no press.
    return phone_byte != 0 || key_down(vk);
}

static void sweep_ir_level(void)
{
    if (key_down(settings.ir_key)) {
        if (ir_level < air_beam_count)
            ir_level++;
    } else if (ir_level > 0) {
        ir_level--;
    }
}

static uint8_t phone_beam_bits(const uint8_t *air_beams)
{
    // The phone sends each pair of beams in the opposite order to the
    // host's bits: byte 0 is bit 1, byte 1 is bit 0, and so on.
    static const uint8_t beam_bit[air_beam_count] = {1, 0, 3, 2, 5, 4};
    uint8_t bits = 0;
    for (int i = 0; i < air_beam_count; ++i) {
        if (air_beams[i] != 0)
            bits |= (uint8_t)(1u << beam_bit[i]);
    }
    return bits;
}

void chuni_io_jvs_poll(uint8_t *opbtn, uint8_t *beams)
{
    shared_buffer *buffer = chuni_io_file_mapping;
    if (phone_or_key(buffer ? buffer->test_button : 0, settings.test_key))
        *opbtn |= opbtn_test;
    if (phone_or_key(buffer ? buffer->service_button : 0, settings.service_key))
        *opbtn |= opbtn_service;

    sweep_ir_level();
    *beams |= (uint8_t)((1u << ir_level) - 1);
    if (buffer != NULL)
        *beams |= phone_beam_bits(buffer->air_beams);
}

void chuni_io_jvs_read_coin_counter(uint16_t *total)
{
    if (total == NULL)
        return;

    shared_buffer *buffer = chuni_io_file_mapping;
    if (buffer != NULL && buffer->coin_request != 0) {
        coin_count++;
        buffer->coin_request = 0;
    } else if (key_down(settings.coin_key)) {
        if (!coin_key_latch) {
            coin_key_latch = true;
            coin_count++;
        }
    } else {
        coin_key_latch = false;
    }
    *total = coin_count;
}

HRESULT chuni_io_slider_init(void)
{
    return S_OK;
}

static unsigned __stdcall slider_thread_proc(void *context)
{
    chuni_io_slider_callback_t callback = (chuni_io_slider_callback_t)context;
    uint8_t pressure[32] = {0};

    while (slider_running.load()) {
        shared_buffer *buffer = chuni_io_file_mapping;
        if (buffer != NULL)
            memcpy(pressure, buffer->slider_pressure, sizeof(pressure));
        callback(pressure);
        Sleep(1);
    }
    return 0;
}

void chuni_io_slider_start(chuni_io_slider_callback_t callback)
{
    if (slider_thread != NULL)
        return;
    slider_running.exchange(true);
    slider_thread = (HANDLE)_beginthreadex(NULL, 0, slider_thread_proc,
                                           (void *)callback, 0, NULL);
    // The host learns nothing; the line says why the slider stays still.
    if (slider_thread == NULL)
        dprintf("chuni_io_slider_start: could not start the slider thread: "
                "errno %d\n",
                errno);
}

void chuni_io_slider_stop(void)
{
    if (slider_thread == NULL)
        return;
    slider_running.exchange(false);
    WaitForSingleObject(slider_thread, INFINITE);
    CloseHandle(slider_thread);
    slider_thread = NULL;
}

void chuni_io_slider_set_leds(const uint8_t *rgb)
{
    if (chuni_io_file_mapping != NULL)
        memcpy(chuni_io_file_mapping->slider_leds, rgb,
               sizeof(chuni_io_file_mapping->slider_leds));
}

HRESULT chuni_io_led_init(void)
{
    return S_OK;
}

void chuni_io_led_set_colors(uint8_t board, uint8_t *rgb)
{
    (void)board;
    (void)rgb;
}
