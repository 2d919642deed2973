// SHA-256 of a byte string, for the golden hashes of encoded files.
#ifndef QUOB_TEST_SHA256_H
#define QUOB_TEST_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace testutil {

std::array<uint8_t, 32> sha256(const uint8_t *data, size_t size);
// Lower-case hexadecimal digest (64 characters).
std::string sha256_hex(const std::string &bytes);

}  // namespace testutil

#endif
