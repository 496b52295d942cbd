#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellix {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4), computed by libsodium.
class Sha256 {
public:
    Sha256();
    Sha256& update(const void* data, std::size_t size);
    Sha256& update(std::string_view data) { return update(data.data(), data.size()); }
    Sha256Digest finish();

private:
    // Room for libsodium's crypto_hash_sha256_state, kept opaque so that its header stays out of ours.
    alignas(16) unsigned char state_[128];
};

Sha256Digest sha256(std::string_view data);
std::string hex_lower(const std::uint8_t* data, std::size_t size);
std::string sha256_hex(std::string_view data);
// Standard Base64 with padding (RFC 4648).
std::string base64(const std::uint8_t* data, std::size_t size);

}  // namespace quellix
