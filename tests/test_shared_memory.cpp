// chuni_io_init_shared_memory and the block it maps: once per process, shared
// by the processes of one session (the later mapper zeroes it), never met by
// another session; the exports that write it before and after it exists.
#include "tests/support/controller_fixture.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Compares raw bytes, so padding and fields a test doesn't name are covered too. A size of 0 gives
// true.
bool all_bytes(const void *data, size_t size, uint8_t value)
{
    const uint8_t *bytes = (const uint8_t *)data;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != value)
            return false;
    }
    return true;
}

// A child process that runs `body` and exits with its result (0 = all well).
// Only plain calls in the child: no test macros.
struct child_process {
    pid_t pid = -1;
    // In both pairs index 0 is the reading end and index 1 the writing end, as pipe() fills them.
    int to_child[2] = {-1, -1};
    int to_parent[2] = {-1, -1};

    // The pipes must exist before the fork for both processes to hold them. Only the parent
    // returns from here: the child runs body and leaves through _exit, which skips the exit
    // handlers and the flushing of stdio buffers copied from the parent, so the test program's own
    // clean-up runs once.
    template <typename Body> bool start(Body body)
    {
        if (pipe(to_child) != 0 || pipe(to_parent) != 0)
            return false;
        pid = fork();
        if (pid == 0)
            _exit(body(*this));
        return pid > 0;
    }
    void signal(int fd) { (void)!write(fd, "x", 1); }
    // Blocks until the other side has signalled; false means that the read ended without a byte.
    bool wait_signal(int fd)
    {
        char c;
        return read(fd, &c, 1) == 1;
    }
    // Waits for the child to end and reaps it. A child killed by a signal has no exit code and
    // gives -1, which differs from each result a body returns.
    int exit_code()
    {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
};

class shared_memory : public controller_test {};

TEST_F(shared_memory, second_init_fails_and_leaves_the_block_alone)
{
    ASSERT_EQ(chuni_io_init_shared_memory(), S_OK);
    shared_buffer *view = chuni_io_file_mapping;
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(all_bytes(view, sizeof(*view), 0));
    // A pattern other than zero, so a second init that cleared the block again would be noticed.
    memset(view, 0xA5, sizeof(*view));

    EXPECT_EQ(chuni_io_init_shared_memory(), E_FAIL);
    EXPECT_EQ(debug_output(), std::vector<std::string>{
                                  "chuni_io_init_shared_memory: shared memory already exists\n"});
    EXPECT_EQ(chuni_io_file_mapping, view);
    EXPECT_TRUE(all_bytes(view, sizeof(*view), 0xA5));
}

TEST_F(shared_memory, processes_of_one_session_share_it_and_the_later_zeroes_it)
{
    // Static, so the lambda can use it without a capture; the 86 values not listed are zero.
    static const uint8_t leds[96] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    child_process child;
    ASSERT_TRUE(child.start([](child_process &self) {
        if (chuni_io_init_shared_memory() != S_OK)
            return 10;
        shared_buffer *view = chuni_io_file_mapping;
        memset(view->slider_pressure, 0x5A, sizeof(view->slider_pressure));
        view->coin_request = 1;
        self.signal(self.to_parent[1]);
        if (!self.wait_signal(self.to_child[0]))
            return 11;
        // The parent's module has mapped the block since, zeroed it and set
        // its LEDs.
        shared_buffer expected{};
        memcpy(expected.slider_leds, leds, sizeof(leds));
        // Compares the whole block: the 0x5A pressures and the coin request written above must be
        // gone, and only the LEDs may be set.
        return memcmp(view, &expected, sizeof(expected)) == 0 ? 0 : 12;
    }));
    // Without this wait the parent could map the block first, and the child would then be the
    // later mapper that zeroes it.
    ASSERT_TRUE(child.wait_signal(child.to_parent[0]));

    // A second view, opened without the module's init, so that the child's bytes can be seen
    // before init clears them.
    shared_buffer *peer = open_session_block();
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(all_bytes(peer->slider_pressure, 32, 0x5A)) << "the child's write is seen";
    EXPECT_EQ(peer->coin_request, 1);

    ASSERT_EQ(chuni_io_init_shared_memory(), S_OK);
    EXPECT_TRUE(all_bytes(peer, sizeof(*peer), 0)) << "the later mapper zeroes the block";
    // Has to come before the signal, as the child compares the block as soon as it wakes.
    chuni_io_slider_set_leds(leds);
    child.signal(child.to_child[1]);
    EXPECT_EQ(child.exit_code(), 0) << "10: init failed, 11: no signal, 12: block differs";
}

TEST_F(shared_memory, processes_of_different_sessions_never_meet)
{
    child_process child;
    ASSERT_TRUE(child.start([](child_process &self) {
        // Changes the environment of the child alone, since a fork has its own copy. It must be
        // done before the object name is asked for and before init, so that both use the other
        // session.
        setenv("STRUMLIGHT_SESSION", (std::string(getenv("STRUMLIGHT_SESSION")) + "-other").c_str(), 1);
        char object[256];
        compat_mapping_object_name(SHARED_BUFFER_NAME, object, sizeof(object));
        int result = 0;
        if (chuni_io_init_shared_memory() != S_OK) {
            result = 10;
        } else {
            memset(chuni_io_file_mapping, 0x33, sizeof(shared_buffer));
            self.signal(self.to_parent[1]);
            if (!self.wait_signal(self.to_child[0]))
                result = 11;
            else if (!all_bytes(chuni_io_file_mapping, sizeof(shared_buffer), 0x33))
                result = 12;
        }
        // Reached on each path, failed ones too, because a POSIX shared memory object stays until
        // it is unlinked. That is why the lambda collects a result instead of returning early.
        shm_unlink(object);
        return result;
    }));
    ASSERT_TRUE(child.wait_signal(child.to_parent[0]));

    // Opened while the child still holds its block full of 0x33, so a block shared by mistake
    // would show that value here.
    shared_buffer *own = open_session_block();
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(all_bytes(own, sizeof(*own), 0)) << "the other session's bytes show here";
    ASSERT_EQ(chuni_io_init_shared_memory(), S_OK);
    // The opposite direction: the child wakes after this write and must still find 0x33 in every
    // byte.
    memset(chuni_io_file_mapping, 0x44, sizeof(shared_buffer));
    child.signal(child.to_child[1]);
    EXPECT_EQ(child.exit_code(), 0) << "10: init failed, 11: no signal, 12: block changed";
}

TEST_F(shared_memory, slider_leds_are_dropped_until_the_block_exists)
{
    shared_buffer *peer = open_session_block();
    ASSERT_NE(peer, nullptr);
    uint8_t leds[96];
    // Runs from 0xFF down to 0xA0, so the bytes are all different and none is zero: a swapped or
    // missing one can't pass unnoticed.
    for (int i = 0; i < 96; ++i)
        leds[i] = (uint8_t)(0xFF - i);

    chuni_io_slider_set_leds(leds);
    EXPECT_TRUE(all_bytes(peer, sizeof(*peer), 0));

    ASSERT_EQ(chuni_io_init_shared_memory(), S_OK);
    chuni_io_slider_set_leds(leds);
    EXPECT_EQ(memcmp(peer->slider_leds, leds, sizeof(leds)), 0);
    // The expected block is zero except for the LEDs, which catches a write that runs past them.
    shared_buffer only_leds{};
    memcpy(only_leds.slider_leds, leds, sizeof(leds));
    EXPECT_EQ(memcmp(peer, &only_leds, sizeof(only_leds)), 0) << "nothing else written";

    leds[0] = 0;
    leds[95] = 0x42;
    chuni_io_slider_set_leds(leds);
    EXPECT_EQ(memcmp(peer->slider_leds, leds, sizeof(leds)), 0);
}

TEST_F(shared_memory, failed_mapping_is_reported_and_a_later_call_starts_over)
{
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    std::string session = getenv("STRUMLIGHT_SESSION");
    setenv("STRUMLIGHT_SESSION", "no/such", 1); // names no mapping object
    EXPECT_EQ(chuni_io_init_shared_memory(), E_FAIL);
    EXPECT_EQ(chuni_io_file_mapping, nullptr);
    EXPECT_EQ(debug_output(), std::vector<std::string>{
                                  "chuni_io_init_shared_memory: could not create file mapping: 87\n"});

    setenv("STRUMLIGHT_SESSION", session.c_str(), 1);
    EXPECT_EQ(chuni_io_init_shared_memory(), S_OK);
    // The failed call left the pointer null, so this call maps the block instead of reporting that
    // it already exists.
    EXPECT_NE(chuni_io_file_mapping, nullptr);
}

TEST_F(shared_memory, second_jvs_init_reloads_the_keys_and_fails)
{
    // Both keys are held from the start, but only test_vk is bound to the test button yet. After
    // the ini is rewritten, 0x55 takes over that role.
    start_controller();
    compat_set_async_key_state(test_vk, key_held);
    compat_set_async_key_state(0x55, key_held);
    uint8_t opbtn = 0, beams = 0;
    chuni_io_jvs_poll(&opbtn, &beams);
    EXPECT_EQ(opbtn, 0x01);

    // The server must have announced itself before the second init, or the counts of its start-up
    // lines below would prove nothing.
    ASSERT_TRUE(wait_for_debug_text("Waiting for device on port", 2000));
    write_ini(controller_ini("test=0x55\n"));
    compat_set_async_key_state(test_vk, key_up);
    EXPECT_EQ(chuni_io_jvs_init(), E_FAIL);
    // The servers' threads may log meanwhile; start-up itself says only this.
    EXPECT_EQ(count_debug_text("chuni_io_init_shared_memory: shared memory already exists\n"), 1);
    EXPECT_EQ(count_debug_text("[ERROR]"), 0);
    // No second server: a second listener would announce itself at once.
    Sleep(100);
    EXPECT_EQ(count_debug_text("[Android: INFO] Mode: TCP\n"), 1);
    EXPECT_EQ(count_debug_text("[iOS: INFO] Waiting for iDevices...\n"), 1);

    // Cleared before each poll, so a bit left by the poll before can't pass for a new one.
    opbtn = 0;
    chuni_io_jvs_poll(&opbtn, &beams);
    EXPECT_EQ(opbtn, 0x01) << "the new test key";
    compat_set_async_key_state(0x55, key_up);
    compat_set_async_key_state(test_vk, key_held);
    opbtn = 0;
    chuni_io_jvs_poll(&opbtn, &beams);
    EXPECT_EQ(opbtn, 0x00) << "the old test key";
}

} // namespace
