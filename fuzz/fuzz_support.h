/*
 * What every fuzz target shares: the module's log lines go nowhere (a
 * fuzzer makes millions), and a fresh shared buffer per input.
 */
#pragma once

#include "compat/test_hooks.h"

#include "common/shm_layout.h"

static void discard_debug_output(const char *) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    compat_set_debug_output_hook(discard_debug_output);
    return 0;
}
