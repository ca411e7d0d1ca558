/*
 * The one platform header of the modules. On Windows it pulls in the system
 * headers and nothing else; elsewhere it declares the small Win32, Winsock and
 * C-runtime subset that the modules call, implemented on POSIX by the files
 * of this folder. This is the only place in the tree that tests _WIN32.
 */
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <assert.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <errno.h>
#include <time.h>
#else
#include "compat/win32_posix.h"
#endif
