/*
 * Parses minisign keys and signature files and checks a stream of bytes against them. The parsers
 * insist on exact line counts, prefixes and decoded sizes before they cut out the fixed-width
 * fields. A Verifier then takes the content through repeated `update` calls and a single `finish`,
 * which compares key ids, checks the signature over the content, and checks the global signature
 * over that signature and the trusted comment. The trusted comment is unproved text until `finish`
 * succeeds.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace quellix::update {
namespace {

// 384 is the size of `hash_` in the header, and the two must change together. A libsodium with a
// larger state then stops the build instead of writing past the buffer.
static_assert(sizeof(crypto_generichash_state) <= 384);

constexpr std::string_view kUntrusted = "untrusted comment:";
// The final space belongs to the prefix: it is cut off with it, and the global signature is
// checked over the remaining text only.
constexpr std::string_view kTrusted = "trusted comment: ";

// Decoded text is never longer than its Base64 form, so `text.size()` bytes are enough: 56
// characters give the 42 bytes of a key. With no ignore list and no end pointer, a stray character
// or trailing text makes the whole decode fail.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The lines of a file's text; one final line feed ends the last line, a carriage return before a line
// feed belongs to it.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The lines are views, so the text behind them must outlive them. "a\r\n\nb\n" gives "a", ""
    // and "b"; empty text gives one empty line.
    std::vector<std::string_view> lines;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    while (true) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

// Copies N bytes without looking at the length of `from`; callers check the decoded size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view from) {
    std::memcpy(out.data(), from.data(), N);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view configured) {
    if (sodium_init() < 0) return err("the signature library cannot start");
    auto file = decode_base64(configured);
    if (!file) return err("the update key is not Base64 text");
    // Base64 is undone twice: the configured text wraps a whole key file, and the second line of
    // that file is Base64 again.
    auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return err("the update key is not a public-key file");
    auto bytes = decode_base64(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the offsets 2 and 10
    // below.
    if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed")) return err("the update key is not an Ed25519 key");
    PublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

Result<Signature> parse_signature(std::string_view text) {
    if (sodium_init() < 0) return err("the signature library cannot start");
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return err("the update signature is not a signature file");
    }
    auto signature = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
    // 64 bytes.
    if (!signature || signature->size() != 74 || !global || global->size() != 64) {
        return err("the update signature is malformed");
    }
    Signature parsed;
    // Only the case of the second letter separates the two kinds, and it decides what `finish`
    // verifies.
    if (signature->starts_with("ED")) {
        parsed.prehashed = true;
    } else if (!signature->starts_with("Ed")) {
        return err("the update signature uses an unknown algorithm");
    }
    copy_into(parsed.key_id, std::string_view(*signature).substr(2, 8));
    copy_into(parsed.signature, std::string_view(*signature).substr(10, 64));
    parsed.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(parsed.global_signature, *global);
    return parsed;
}

// Compares whole words, so "version:1.2" does not match a comment that says "version:1.2.0". In
// "timestamp:5 version:1.2.0" the first word ends at 11 and the next starts at 12. Without a
// further separator, `end - at` is larger than what is left and `substr` stops at the end.
bool names_version(std::string_view trusted_comment, std::string_view version) {
    const std::string word = "version:" + std::string(version);
    std::size_t at = 0;
    while (at < trusted_comment.size()) {
        auto end = trusted_comment.find_first_of(" \t", at);
        if (trusted_comment.substr(at, end - at) == word) return true;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return false;
}

// Both parts come from the parsers, which start libsodium.
Verifier::Verifier(PublicKey key, Signature signature) : key_(key), signature_(std::move(signature)) {
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(hash_), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
}

void Verifier::update(std::string_view bytes) {
    if (signature_.prehashed) {
        crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(hash_),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    } else {
        bytes_.append(bytes);
    }
}

// Call it once, after the last `update`: it finalizes the hash state or moves the collected bytes
// away.
Result<void> Verifier::finish() {
    // An id is only a label and proves nothing; comparing it first gives a clearer error than a
    // failed signature.
    if (signature_.key_id != key_.key_id) return err("the update is signed by another key");
    std::string signed_bytes;
    if (signature_.prehashed) {
        signed_bytes.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(hash_),
                                 reinterpret_cast<unsigned char*>(signed_bytes.data()), signed_bytes.size());
    } else {
        signed_bytes = std::move(bytes_);
        bytes_.clear();
    }
    if (crypto_sign_verify_detached(signature_.signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                                    key_.key.data()) != 0) {
        return err("the update's signature does not match its bytes");
    }
    // The signed message is the 64 signature bytes followed by the comment. This ties the comment
    // to this very signature, so one taken from another release fails.
    std::string global(signature_.signature.begin(), signature_.signature.end());
    global += signature_.trusted_comment;
    if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key_.key.data()) != 0) {
        return err("the update's trusted comment is not signed");
    }
    return ok();
}

}  // namespace quellix::update
