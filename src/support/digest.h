#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellix {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4).
class Sha256 {
public:
    Sha256();
    Sha256& update(const void* data, std::size_t size);
    Sha256& update(std::string_view data) { return update(data.data(), data.size()); }
    Sha256Digest finish();

private:
    void block(const std::uint8_t* p);
    std::array<std::uint32_t, 8> h_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

Sha256Digest sha256(std::string_view data);
std::string hex_lower(const std::uint8_t* data, std::size_t size);
std::string sha256_hex(std::string_view data);
// Standard Base64 with padding (RFC 4648).
std::string base64(const std::uint8_t* data, std::size_t size);

}  // namespace quellix
