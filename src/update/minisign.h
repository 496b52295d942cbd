#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

// Checks of minisign signatures (Ed25519 over the bytes, or over their BLAKE2b-512 hash) on libsodium.
namespace quellix::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the bytes
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The configured key: the Base64 text of a public-key file (a comment line, then the key line).
Result<PublicKey> parse_public_key(std::string_view configured);
// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view text);

// True when the trusted comment holds the word "version:<version>".
bool names_version(std::string_view trusted_comment, std::string_view version);

// Takes the signed bytes piece by piece; `finish` says whether the signature holds for all of them. The
// prehashed kind keeps only the running hash; the legacy kind must keep the bytes themselves.
class Verifier {
public:
    Verifier(PublicKey key, Signature signature);
    void update(std::string_view bytes);
    Result<void> finish();

private:
    PublicKey key_;
    Signature signature_;
    // Room for libsodium's crypto_generichash_state, kept opaque so that its header stays out of ours.
    alignas(64) unsigned char hash_[384];
    std::string bytes_;
};

}  // namespace quellix::update
