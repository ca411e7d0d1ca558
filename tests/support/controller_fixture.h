/*
 * A fixture for tests of the controller module's exports, linked in as
 * objects: it writes segatools.ini with the keys under test, starts the
 * module with chuni_io_jvs_init and keeps its view of the shared buffer.
 * Each test case runs in a process of its own (ctest), so the module's state
 * starts at zero in each.
 */
#pragma once

#include "tests/support/test_support.h"

#include "chuniio/src/exports.h"
#include "chuniio/src/shm.h"

// The keys these tests configure, apart from the defaults (1, 2, 3, space),
// so that a loader that ignored the file would be seen.
enum {
    test_vk = 0x54,    // T
    service_vk = 0x53, // S
    coin_vk = 0x43,    // C
    ir_vk = 0x49,      // I
};

enum : SHORT { key_up = 0, key_held = (SHORT)0x8000, key_tapped = 0x0001 };

class controller_test : public sandbox_test {
protected:
    void start_controller()
    {
        write_ini(controller_ini("test=0x54\nservice=0x53\ncoin=0x43\nir=0x49\n"));
        ASSERT_EQ(chuni_io_jvs_init(), S_OK);
        block = chuni_io_file_mapping;
        ASSERT_NE(block, nullptr);
    }

    shared_buffer *block = nullptr;
};
