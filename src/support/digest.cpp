/*
 * Computes SHA-256 through libsodium and turns bytes into lowercase hex or padded Base64 text.
 * Constructing a hash object starts the library's state inside the object's own byte buffer,
 * updates feed that state in order, and finishing ends it, so one object yields one digest. The
 * one-call helpers run that same sequence on a temporary.
 */
#include "support/digest.h"

#include <sodium.h>

#include <new>

namespace quellix {
namespace {

// The header sizes the buffer without seeing libsodium's type, so a state that outgrows it stops
// the build here instead of overrunning the object.
static_assert(sizeof(crypto_hash_sha256_state) <= 128 && alignof(crypto_hash_sha256_state) <= 16);

crypto_hash_sha256_state* state(unsigned char* storage) {
    return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(storage));
}

}  // namespace

Sha256::Sha256() {
    // Once per process, before any other libsodium call; it may be called from several threads.
    [[maybe_unused]] static const int ready = sodium_init();
    crypto_hash_sha256_init(new (state_) crypto_hash_sha256_state);
}

Sha256& Sha256::update(const void* data, std::size_t size) {
    crypto_hash_sha256_update(state(state_), static_cast<const unsigned char*>(data), size);
    return *this;
}

Sha256Digest Sha256::finish() {
    Sha256Digest out;
    crypto_hash_sha256_final(state(state_), out.data());
    return out;
}

Sha256Digest sha256(std::string_view data) { return Sha256().update(data).finish(); }

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    auto digest = sha256(data);
    return hex_lower(digest.data(), digest.size());
}

std::string base64(const std::uint8_t* data, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    // Each group of up to three bytes gives four characters. The single byte 0x4D makes chunk
    // 0x4D0000, indices 19 and 16, then two pads: "TQ==".
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t chunk = std::uint32_t(data[i]) << 16;
        if (i + 1 < size) chunk |= std::uint32_t(data[i + 1]) << 8;
        if (i + 2 < size) chunk |= data[i + 2];
        out.push_back(kAlphabet[(chunk >> 18) & 63]);
        out.push_back(kAlphabet[(chunk >> 12) & 63]);
        out.push_back(i + 1 < size ? kAlphabet[(chunk >> 6) & 63] : '=');
        out.push_back(i + 2 < size ? kAlphabet[chunk & 63] : '=');
    }
    return out;
}

}  // namespace quellix
