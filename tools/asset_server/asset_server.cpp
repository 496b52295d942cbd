// Serves the embedded pages over plain HTTP on 127.0.0.1 with the bytes and headers the shell gives them, so a
// browser under test loads exactly what the windows load. Test equipment, never shipped.
//
//   quellix_asset_server [--port N] [--pages DIR]
//
// Prints "listening <port>" once it accepts connections. `--pages` adds test-only pages from DIR for paths
// that are not in the table; they get the same policy header as the embedded pages.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "assets/embedded_config.h"
#include "platform/loopback.h"
#include "shell/app_config.h"
#include "shell/assets.h"

namespace {

using namespace quellix;
namespace fs = std::filesystem;

std::string status_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "Internal Server Error";
    }
}

// A file under `dir` for a test page; never outside it.
std::optional<shell::AssetResponse> test_page(const shell::AppContext& context, const fs::path& dir,
                                              const std::string& path) {
    if (dir.empty() || path.find("..") != std::string::npos || path.size() < 2) return std::nullopt;
    std::ifstream file(dir / path.substr(1), std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    shell::AssetResponse response;
    response.mime = std::string(shell::mime_type(path));
    response.body = bytes.str();
    if (response.mime == "text/html") {
        // The table's own page answers carry the policy; a test page gets the same text.
        auto page = shell::serve_asset(context, "/index.html");
        response.headers = page.headers;
    }
    return response;
}

void answer(platform::LoopbackStream stream, const shell::AppContext& context, const fs::path& pages) {
    (void)stream.set_read_timeout(std::chrono::seconds(5));
    (void)stream.set_write_timeout(std::chrono::seconds(5));
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        auto got = stream.read_some(buffer);
        if (!got || got.value() == 0) return;
        request.append(buffer, got.value());
    }
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    std::string path = target.substr(0, target.find_first_of("?#"));
    shell::AssetResponse response;
    if (method != "GET" && method != "HEAD") {
        response.status = 405;
        response.mime = "text/plain";
    } else {
        response = shell::serve_asset(context, path);
        if (response.status == 404) {
            if (auto page = test_page(context, pages, path)) response = std::move(*page);
        }
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + status_text(response.status) +
                       "\r\nContent-Type: " + response.mime +
                       "\r\nContent-Length: " + std::to_string(response.body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    (void)stream.write_all(head);
    if (method != "HEAD") (void)stream.write_all(response.body);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    fs::path pages;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--port") {
            port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (flag == "--pages") {
            pages = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown argument %s\n", flag.c_str());
            return 2;
        }
    }
    static const shell::AppContext context = assets::generate_context();
    auto listener = platform::LoopbackListener::bind(port);
    if (!listener) {
        std::fprintf(stderr, "cannot listen: %s\n", listener.error().c_str());
        return 1;
    }
    std::printf("listening %u\n", static_cast<unsigned>(listener->port()));
    std::fflush(stdout);
    for (;;) {
        auto stream = listener->accept(std::chrono::hours(24));
        if (!stream) continue;
        std::thread(answer, std::move(stream.value()), std::cref(context), pages).detach();
    }
}
