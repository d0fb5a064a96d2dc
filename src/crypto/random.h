#pragma once
// The process's CSPRNG (libsodium's randombytes, seeded from the kernel).
#include <cstdint>
#include <span>

namespace oxa::crypto {

void RandomBytes(std::span<std::uint8_t> out);
std::uint32_t RandomU32();
// Uniform in [0, bound); bound must be > 0.
std::uint32_t RandomUniform(std::uint32_t bound);

} // namespace oxa::crypto
