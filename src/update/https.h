#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

// HTTPS requests for the updater (libcurl): https only, redirects to https only, certificate and host always
// checked.
namespace quellix::update {

struct HttpsOptions {
    // A PEM file of trusted certificates in place of the system's store (test builds only).
    std::optional<std::string> ca_file;
    std::chrono::milliseconds connect_timeout{15'000};
    // A transfer that moves no byte for this long fails.
    std::chrono::milliseconds stall_limit{30'000};
};

struct HttpsReply {
    long status = 0;
    std::string body;
};

// A GET whose body is kept whole, refused beyond `max_body` bytes.
Result<HttpsReply> https_get(const std::string& url, const HttpsOptions& options, std::size_t max_body);

struct DownloadSink {
    // Once, when the answer's headers are in: its announced length, if any.
    std::function<void(std::optional<std::uint64_t>)> on_start;
    // Each piece of the body; an error ends the transfer with that error.
    std::function<Result<void>(std::string_view)> on_piece;
};

// A GET that streams a 200 answer's body into `sink`; any other final status is an error.
Result<void> https_download(const std::string& url, const HttpsOptions& options, const DownloadSink& sink);

}  // namespace quellix::update
