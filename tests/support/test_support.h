/*
 * What every test needs: a working directory of its own (for segatools.ini
 * and card files), a session of its own (so parallel tests never share a
 * mapping), and the module's debugger output captured in memory.
 */
#pragma once

#include "compat/test_hooks.h"
#include "tests/support/plain_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class sandbox_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Files relative to the sandbox, which is also the current directory.
    void write_file(const std::string &relative_path, const std::string &text);
    std::string read_file(const std::string &relative_path) const;
    bool file_exists(const std::string &relative_path) const;
    void write_ini(const std::string &text) { write_file("segatools.ini", text); }

    std::string dir;

private:
    std::string old_cwd;
};

// The texts handed to OutputDebugStringA/W since the last clear, one per call.
std::vector<std::string> debug_output(void);
// The same without waiting for the lines the modules have queued, for a test
// whose debug-output reader is stuck.
std::vector<std::string> debug_output_now(void);
void clear_debug_output(void);
// All captured text joined, for substring checks.
std::string debug_text(void);
// Waits until the captured text contains `needle`; false after the timeout.
bool wait_for_debug_text(const std::string &needle, int timeout_ms);
// Counts the occurrences of `needle` in the captured text.
int count_debug_text(const std::string &needle);

// The session's shared block, mapped apart from any module, as another
// process sees it; null when it cannot be mapped. Never unmapped.
struct shared_buffer;
shared_buffer *open_session_block(void);
// Slider, air beams and both buttons untouched, as after a phone has left.
bool input_is_clear(const shared_buffer &block);

// A segatools.ini for tests that start the controller module: section io3
// with the given lines, and the Android server on a free TCP port, so that
// parallel tests never meet on the default port.
std::string controller_ini(const std::string &io3_lines);

inline void PrintTo(const process_state &state, std::ostream *out)
{
    *out << state.fds << " fds, " << state.threads << " threads";
}

// Checks `condition` every 2 ms until it holds; false after the time-out.
bool wait_for_condition(const std::function<bool()> &condition, int timeout_ms);
