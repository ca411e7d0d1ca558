/*
 * The width of a Windows program or DLL, read from its PE header: the
 * machine field that Windows checks before it loads a DLL into a process.
 * LoadLibrary says only "error 193" when the widths differ; this names the
 * width. Plain C runtime, so it builds and is tested natively as well.
 */
#pragma once

#include <cstdint>
#include <cstdio>

enum {
    pe_machine_i386 = 0x014c,
    pe_machine_amd64 = 0x8664,
    pe_machine_arm64 = 0xaa64,
};

// The header's machine field; false when `file` (read from its start, as a
// binary stream) is not a PE file: no "MZ", no "PE\0\0" where the DOS
// header points, or too short.
bool pe_file_machine(FILE *file, uint16_t *machine);

// 32 or 64 for the machines the game's PCs run, 0 for any other.
int pe_machine_bits(uint16_t machine);
