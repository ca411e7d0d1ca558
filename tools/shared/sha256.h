/*
 * SHA-256 of a file, for comparing the DLLs a player copied with the
 * checksums the zip lists (SHA256SUMS). Plain C runtime, so the tools need
 * no crypto library and it is tested natively.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The 64 lower-case hex digits of the digest of `size` bytes.
std::string sha256_hex(const uint8_t *bytes, size_t size);

// Of the file's bytes from its start; false when it cannot be read.
bool sha256_file_hex(FILE *file, std::string *hex);
