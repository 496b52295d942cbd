// Our minisign verifier against minisign itself: for every file, signature and key, both accept or both
// refuse. The fixtures are made here, by minisign and by libsodium.
#include <sodium.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "update/minisign.h"
#include "update_testing.h"

namespace quellix::update {
namespace {

using test::SigningKey;

std::string b64(std::string_view bytes) {
    return base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Decodes one Base64 line so that a test can change a raw byte in it. The text's own size is room
// enough, as four characters give at most three bytes. With no end pointer passed, libsodium
// returns an error when characters are left over, so a line that is not wholly Base64 fails the
// test.
std::string unb64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(length);
    return out;
}

// A signature file gives index 0 untrusted comment, 1 signature, 2 trusted comment, 3 global
// signature. The final newline adds no empty fifth entry, and `joined` ends each line with one
// again.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += part + "\n";
    return text;
}

// Our verdict: the configured key, the signature text and the bytes, fed in two pieces.
bool we_accept(std::string_view pub_file, std::string_view signature, std::string_view bytes) {
    // The key setting is the Base64 of the whole key file, comment line included, so the file's
    // text is encoded once more here.
    auto key = parse_public_key(b64(pub_file));
    auto parsed = parse_signature(signature);
    // A key or signature that does not parse counts as a refusal, just like a failed check.
    if (!key || !parsed) return false;
    Verifier verifier(key.value(), parsed.value());
    // Two calls exercise the incremental path: the 100,012-byte payload goes in as two pieces of
    // 50,006 bytes.
    verifier.update(bytes.substr(0, bytes.size() / 2));
    verifier.update(bytes.substr(bytes.size() / 2));
    return verifier.finish().ok();
}

// A key pair and signatures made by libsodium alone, in minisign's format.
struct SodiumKey {
    unsigned char pk[32];
    unsigned char sk[64];
    // Every SodiumKey has these same eight bytes, so two of them differ in key pair but not in id.
    // The impostor case depends on that.
    std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";

    SodiumKey() { crypto_sign_keypair(pk, sk); }
    std::string pub_file() const {
        return "untrusted comment: libsodium key\n" +
               b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32)) + "\n";
    }
    // Prehashed, the signature is over the 64-byte BLAKE2b digest and is marked "ED"; legacy, it
    // is over the bytes themselves and is marked "Ed". `comment` must be a single line, as it
    // becomes the third line of the file.
    std::string sign(std::string_view bytes, bool prehashed, const std::string& comment) const {
        std::string message(bytes);
        if (prehashed) {
            message.resize(crypto_generichash_BYTES_MAX);
            crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                               reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
        }
        std::string sig(64, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
        std::string global(64, '\0');
        // The global signature covers the 64 raw signature bytes and the comment without its
        // "trusted comment: " label. The algorithm and the key id lie outside it.
        std::string covered = sig + comment;
        crypto_sign_detached(reinterpret_cast<unsigned char*>(global.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), sk);
        return "untrusted comment: libsodium signature\n" + b64(std::string(prehashed ? "ED" : "Ed") + id + sig) +
               "\ntrusted comment: " + comment + "\n" + b64(global) + "\n";
    }
};

struct Case {
    std::string name;
    std::string pub_file;
    std::string signature;
    std::string bytes;
    bool good;
};

TEST(UpdateSignature, OurVerdictIsMinisignsOnEveryFixture) {
    test_support::TempDir dir;
    const std::string payload = "new program\n" + std::string(100'000, '\x7f');
    test::spill(dir / "payload", payload);
    SigningKey key(dir.path(), "key");
    SigningKey other(dir.path(), "other");
    const std::string pub = test::slurp(key.pub);
    // Each call replaces payload.minisig and returns its text, so both forms are kept as strings.
    const std::string prehashed = key.sign(dir / "payload", "timestamp:1 version:0.1.45");
    const std::string legacy = key.sign(dir / "payload", "version:0.1.45", true);
    SodiumKey sodium;

    std::vector<Case> cases;
    cases.push_back({"minisign prehashed", pub, prehashed, payload, true});
    cases.push_back({"minisign legacy", pub, legacy, payload, true});
    cases.push_back(
        {"libsodium prehashed", sodium.pub_file(), sodium.sign(payload, true, "version:0.1.45"), payload, true});
    cases.push_back(
        {"libsodium legacy", sodium.pub_file(), sodium.sign(payload, false, "version:0.1.45"), payload, true});
    std::string flipped = payload;
    // Turns the g of "program" into an f: the size stays the same and only the content differs.
    flipped[7] ^= 1;
    cases.push_back({"a payload byte flipped, prehashed", pub, prehashed, flipped, false});
    cases.push_back({"a payload byte flipped, legacy", pub, legacy, flipped, false});
    cases.push_back({"one byte more", pub, prehashed, payload + "x", false});
    cases.push_back({"another key's signature", pub, other.sign(dir / "payload", "version:0.1.45"), payload, false});
    cases.push_back({"another key with our key id", sodium.pub_file(),
                     [&] {
                         // A new key pair under the same id: comparing ids finds nothing wrong, so
                         // the signature check itself must refuse it.
                         SodiumKey impostor;
                         return impostor.sign(payload, true, "version:0.1.45");
                     }(),
                     payload, false});
    {
        auto parts = lines(prehashed);
        std::string raw = unb64(parts[1]);
        // Decoded, bytes 0 and 1 are the algorithm, 2 to 9 the key id and 10 to 73 the signature.
        // Both signatures still hold after this change, so the refusal must come from comparing
        // the id with the key's.
        raw[3] ^= 1;
        parts[1] = b64(raw);
        cases.push_back({"a changed key id", pub, joined(parts), payload, false});
    }
    {
        auto parts = lines(prehashed);
        // The signature over the payload still holds; only the global signature exposes the new
        // comment.
        parts[2] = "trusted comment: timestamp:1 version:9.9.9";
        cases.push_back({"a changed trusted comment", pub, joined(parts), payload, false});
    }
    {
        auto parts = lines(prehashed);
        std::string raw = unb64(parts[3]);
        raw[10] ^= 1;
        parts[3] = b64(raw);
        cases.push_back({"a changed global signature", pub, joined(parts), payload, false});
    }
    {
        auto parts = lines(prehashed);
        std::string raw = unb64(parts[1]);
        // Byte 20 is byte 10 of the signature proper. The global signature covers it too, so both
        // checks would fail.
        raw[20] ^= 1;
        parts[1] = b64(raw);
        cases.push_back({"a changed signature", pub, joined(parts), payload, false});
    }
    // The last line is 88 Base64 characters and a newline, so this cut leaves 59 of them and the
    // first three lines whole.
    cases.push_back({"a truncated signature file", pub, prehashed.substr(0, prehashed.size() - 30), payload, false});
    {
        auto parts = lines(prehashed);
        parts.pop_back();
        cases.push_back({"a signature file without its global signature", pub, joined(parts), payload, false});
    }
    {
        auto parts = lines(prehashed);
        // The 74 bytes make 100 characters. The 92 that remain are still well-formed Base64, but
        // decode to 69 bytes, so the length has to be checked as well as the alphabet.
        parts[1] = parts[1].substr(0, parts[1].size() - 8);
        cases.push_back({"a shortened signature line", pub, joined(parts), payload, false});
    }
    {
        auto parts = lines(prehashed);
        parts[1] = "not base64 at all!";
        cases.push_back({"a malformed signature line", pub, joined(parts), payload, false});
    }
    {
        auto parts = lines(prehashed);
        std::string raw = unb64(parts[1]);
        raw[1] = 'x';
        parts[1] = b64(raw);
        cases.push_back({"an unknown algorithm", pub, joined(parts), payload, false});
    }
    // The key line is 56 characters and a newline; 45 characters remain, which is no whole number
    // of Base64 groups.
    cases.push_back({"a truncated key file", pub.substr(0, pub.size() - 12), prehashed, payload, false});
    cases.push_back(
        {"a key file of two comment lines", "untrusted comment: a\nuntrusted comment: b\n", prehashed, payload, false});

    for (const auto& c : cases) {
        bool ours = we_accept(c.pub_file, c.signature, c.bytes);
        // The expected verdict is checked besides minisign's, so that agreement on a wrong answer
        // also fails. If minisign could not run, its answer would read as a refusal and the good
        // cases would fail.
        EXPECT_EQ(ours, c.good) << c.name;
        EXPECT_EQ(ours, test::minisign_accepts(dir.path(), c.bytes, c.signature, c.pub_file)) << c.name;
    }
}

TEST(UpdateSignature, TheConfiguredKeyIsTheBase64TextOfAKeyFile) {
    test_support::TempDir dir;
    SigningKey key(dir.path(), "key");
    auto parsed = parse_public_key(key.configured());
    // Fatal, because the lines below read the parsed key.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // minisign names its key by the id in its comment: one hex number, highest byte first, without leading zeros.
    std::string id;
    // The id is kept in file order, lowest byte first, so it is walked backwards to print the
    // highest byte first.
    for (auto i = parsed->key_id.rbegin(); i != parsed->key_id.rend(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", *i);
        id += hex;
    }
    // Drops leading zeros but keeps at least one digit: "0A10" would become "A10", and for all
    // zeros the search gives npos, so the minimum leaves the last "0".
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_NE(test::slurp(key.pub).find("minisign public key " + id), std::string::npos);

    EXPECT_FALSE(parse_public_key(test::slurp(key.pub)).ok()) << "the key file itself is not its Base64 text";
    EXPECT_FALSE(parse_public_key("").ok());
    EXPECT_FALSE(parse_public_key("@@@@").ok());
}

// The word is "version:" and the exact version, bounded by white space or an end of the comment. A
// tab separates as a space does; "0.1.450" and "oldversion:" show that a match inside a longer
// word does not count, and "version: 0.1.45" is split in two by its space.
TEST(UpdateSignature, TheSignedCommentMustNameTheOfferedVersionAsAWord) {
    struct {
        const char* comment;
        const char* version;
        bool named;
    } cases[] = {
        {"timestamp:1 file:quellix version:0.1.45", "0.1.45", true},
        {"version:0.1.45", "0.1.45", true},
        {"version:0.1.45\thashed", "0.1.45", true},
        {"version:0.1.44", "0.1.45", false},
        {"version:0.1.450", "0.1.45", false},
        {"oldversion:0.1.45", "0.1.45", false},
        {"version: 0.1.45", "0.1.45", false},
        {"0.1.45", "0.1.45", false},
        {"", "0.1.45", false},
    };
    for (const auto& c : cases) EXPECT_EQ(names_version(c.comment, c.version), c.named) << c.comment;
}

}  // namespace
}  // namespace quellix::update
