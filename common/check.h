/*
 * Runtime precondition checks for what the host hands in. Unlike assert()
 * they stay in release builds, and their message names the source file from
 * the project root ("chuniio/src/config.cpp"), through the C runtime's _assert.
 */
#pragma once

#include "compat/win32.h"

#define CHECK(expression) \
    ((expression) ? (void)0 : _assert(#expression, __FILE__, __LINE__))
