#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "platform/process.h"
#include "process_support.h"
#include "support/digest.h"
#include "support/json.h"

// Keys, signatures, certificates and a feed server for the updater's tests, all made afresh for each test
// by Debian's minisign and openssl.
namespace quellix::test {

namespace fs = std::filesystem;

inline int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void spill(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A minisign key pair in `dir`, named `name`.
struct SigningKey {
    fs::path pub;
    fs::path secret;

    SigningKey(const fs::path& dir, const std::string& name)
        : pub(dir / (name + ".pub")), secret(dir / (name + ".key")) {
        EXPECT_EQ(shell("minisign -G -W -p " + pub.string() + " -s " + secret.string()), 0);
    }
    // The configured form: the Base64 text of the public-key file.
    std::string configured() const {
        std::string file = slurp(pub);
        return base64(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    }
    // The text of a signature file for `file`; prehashed unless `legacy`.
    std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
        fs::path sig = file.string() + ".minisig";
        fs::remove(sig);
        EXPECT_EQ(shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + secret.string() + " -m " +
                        file.string() + " -x " + sig.string() + " -t '" + trusted_comment + "'"),
                  0);
        return slurp(sig);
    }
};

// minisign's own verdict on `bytes` with signature text `signature` and public-key file text `pub_file`.
inline bool minisign_accepts(const fs::path& dir, std::string_view bytes, std::string_view signature,
                             std::string_view pub_file) {
    spill(dir / "v.bin", bytes);
    spill(dir / "v.minisig", signature);
    spill(dir / "v.pub", pub_file);
    return shell("minisign -V -p " + (dir / "v.pub").string() + " -m " + (dir / "v.bin").string() + " -x " +
                 (dir / "v.minisig").string()) == 0;
}

// A test CA, a certificate for 127.0.0.1 that it signed, and another CA that signed nothing of ours.
struct TestPki {
    test_support::TempDir dir;
    fs::path ca = dir.path() / "ca.pem";
    fs::path other_ca = dir.path() / "other-ca.pem";
    fs::path cert = dir.path() / "server.pem";
    fs::path key = dir.path() / "server.key";

    TestPki() {
        const std::string d = dir.path().string();
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        EXPECT_EQ(shell("openssl req -x509 " + ec + "-keyout " + d + "/ca.key -out " + ca.string() +
                        " -days 2 -subj '/CN=Quellix test CA'"),
                  0);
        EXPECT_EQ(shell("openssl req -x509 " + ec + "-keyout " + d + "/other.key -out " + other_ca.string() +
                        " -days 2 -subj '/CN=Another CA'"),
                  0);
        spill(dir.path() / "san.ext", "subjectAltName=IP:127.0.0.1\n");
        EXPECT_EQ(
            shell("openssl req " + ec + "-keyout " + key.string() + " -out " + d + "/server.csr -subj '/CN=127.0.0.1'"),
            0);
        EXPECT_EQ(shell("openssl x509 -req -in " + d + "/server.csr -CA " + ca.string() + " -CAkey " + d +
                        "/ca.key -CAcreateserial -out " + cert.string() + " -days 2 -extfile " + d + "/san.ext"),
                  0);
    }
};

// The feed server of update_feed_server.mjs; its routes are set with `route` at any time.
class FeedServer {
public:
    explicit FeedServer(const TestPki& pki) : routes_path_(pki.dir.path() / "routes.json") {
        spill(routes_path_, "{}");
        child_ = spawn_piped("/usr/bin/env",
                             {"node", QUELLIX_FEED_SERVER, pki.cert.string(), pki.key.string(), routes_path_.string()});
        if (!child_) return;
        out_ = child_->take_stdout();
        std::string line;
        char c = 0;
        pollfd p{out_.get(), POLLIN, 0};
        while (::poll(&p, 1, 10'000) > 0 && ::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
        port_ = std::atoi(line.c_str());
        EXPECT_GT(port_, 0) << "the feed server did not start";
    }
    ~FeedServer() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    void route(const std::string& path, Json answer) {
        routes_[path] = std::move(answer);
        spill(routes_path_, routes_.dump());
    }
    std::string log() const { return slurp(routes_path_.string() + ".log"); }

private:
    fs::path routes_path_;
    Json routes_ = Json::object();
    std::unique_ptr<platform::Child> child_;
    platform::UniqueFd out_;
    int port_ = 0;
};

}  // namespace quellix::test
