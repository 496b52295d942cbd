/*
 * Performs blocking GET requests through libcurl and hands the body of a 200 answer, piece by
 * piece, to a sink. Both public functions run through one transfer routine: https_get collects the
 * pieces in memory up to a limit, and https_download passes them to the caller's sink. A state
 * object on the stack links that routine with the libcurl callbacks, which record their own
 * failure there before stopping the transfer. Failures come back as errors in the result.
 */
#include "update/https.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace quellix::update {
namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

Result<Curl> open_request(const std::string& url, const HttpsOptions& options) {
    static std::once_flag initialized;
    // The global setup must be done before the first handle is created, and call_once keeps
    // concurrent first requests from running it twice.
    std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Curl curl(curl_easy_init());
    if (!curl) return err("cannot start an https request");
    CURL* c = curl.get();
    // libcurl copies string options, so the url need not outlive this call.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Quellix updater");
    if (options.ca_file) {
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
        // Clears the certificate directory as well, so that a default one does not add further
        // trusted certificates to the given file.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    return curl;
}

// Shared by the transfer routine and its callbacks for one request. The failure has meaning only
// when failed is set.
struct Transfer {
    const DownloadSink* sink = nullptr;
    CURL* curl = nullptr;
    std::chrono::milliseconds stall_limit{0};
    // Bytes in either direction, and when they last moved.
    curl_off_t moved = 0;
    // Starts with the object, just before the request runs, so time spent connecting without
    // traffic counts towards the limit.
    std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
    bool started = false;
    Error failure;
    bool failed = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // Only the final answer's body is the artifact; any other is refused after the transfer.
    if (status != 200) return size * count;
    if (!transfer->started) {
        transfer->started = true;
        // Stays negative when the server announces no length, and the sink is then told there is
        // none.
        curl_off_t length = -1;
        curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        transfer->sink->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                             : std::nullopt);
    }
    auto taken = transfer->sink->on_piece(std::string_view(data, size * count));
    if (!taken) {
        transfer->failure = std::move(taken).take_error();
        transfer->failed = true;
        // Makes libcurl stop. The sink's own error is already stored, so it is what the caller
        // receives.
        return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
}

// Ends a transfer that has moved no byte for its stall limit, from connecting through the last byte.
int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
    (void)down_total;
    (void)up_total;
    auto* transfer = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    // Any change in the sum counts as movement and restarts the clock. libcurl also calls this
    // while nothing moves, which is how an idle connection is noticed.
    if (down_now + up_now != transfer->moved) {
        transfer->moved = down_now + up_now;
        transfer->last_moved = now;
        return 0;
    }
    if (now - transfer->last_moved < transfer->stall_limit) return 0;
    transfer->failure = err("the transfer stalled");
    transfer->failed = true;
    // A non-zero return makes libcurl abort the transfer.
    return 1;
}

// The final status of a GET whose 200 body went to `sink`.
Result<long> transfer(const std::string& url, const HttpsOptions& options, const DownloadSink& sink) {
    auto curl = open_request(url, options);
    if (!curl) return std::move(curl).take_error();
    Transfer state;
    state.sink = &sink;
    state.curl = curl->get();
    state.stall_limit = options.stall_limit;
    // Without this, libcurl leaves progress reporting off and never calls on_progress, so no stall
    // would be detected.
    curl_easy_setopt(curl->get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl->get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl->get(), CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl->get(), CURLOPT_WRITEDATA, &state);
    CURLcode code = curl_easy_perform(curl->get());
    // Looked at before the libcurl code, which would say only that a callback stopped the
    // transfer.
    if (state.failed) return state.failure;
    if (code != CURLE_OK) return err(std::string("https request failed: ") + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl->get(), CURLINFO_RESPONSE_CODE, &status);
    // An empty body never reaches on_body, so the start is announced here with length 0.
    if (status == 200 && !state.started) sink.on_start(0);
    return status;
}

}  // namespace

Result<HttpsReply> https_get(const std::string& url, const HttpsOptions& options, std::size_t max_body) {
    HttpsReply reply;
    // The start callback does nothing but must be set, because calling an empty std::function
    // throws.
    DownloadSink sink{[](std::optional<std::uint64_t>) {},
                      [&](std::string_view piece) -> Result<void> {
                          // Tested before appending, so the kept body never exceeds max_body; a
                          // body of exactly that size is accepted.
                          if (reply.body.size() + piece.size() > max_body) return err("the answer is too long");
                          reply.body.append(piece);
                          return ok();
                      }};
    auto status = transfer(url, options, sink);
    if (!status) return std::move(status).take_error();
    // Any final status is returned as a reply, and one other than 200 comes with an empty body.
    reply.status = status.value();
    return reply;
}

// The sink may have received pieces before a failure, so what it has stored is complete only when
// this returns success.
Result<void> https_download(const std::string& url, const HttpsOptions& options, const DownloadSink& sink) {
    auto status = transfer(url, options, sink);
    if (!status) return std::move(status).take_error();
    if (status.value() != 200) return err("the update server answered " + std::to_string(status.value()));
    return ok();
}

}  // namespace quellix::update
