#pragma once
// Internal to the crypto module: libsodium must be initialised once before first use.
namespace oxa::crypto {
void EnsureSodium();
}
