/*
 * The modes of strumlight-phone, one subcommand each, each in a file of its
 * own: `android` (connects to the PC over TCP or sends over UDP) and `ios`
 * (listens for the PC's connection through usbmux). Each mode
 * adds its subcommand and options to the app and runs when it is chosen.
 */
#pragma once

#include <CLI/CLI.hpp>

// Adds the subcommand; *result receives the mode's exit status when it ran.
void phone_add_android_mode(CLI::App *app, int *result);
void phone_add_ios_mode(CLI::App *app, int *result);
