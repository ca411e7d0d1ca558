/*
 * The DLLs that stand beside the controller for iPhones: libimobiledevice
 * first, then what it loads in its turn. The controller names the missing
 * ones when the library does not load; the setup check looks for each.
 * Header only, for the tools built apart on Windows.
 */
#pragma once

inline const char *const ios_dll_names[] = {
    "libimobiledevice-1.0.dll", "libusbmuxd-2.0.dll", "libplist-2.0.dll", "libssl-3.dll",
    "libcrypto-3.dll",
};
