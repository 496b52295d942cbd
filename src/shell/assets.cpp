/*
 * Answers a page request out of the asset table: the path is found by binary search, the entry is
 * decompressed into memory, and an HTML page also gets a security policy built from the configured
 * directives and the table's script hashes. A null table or an unknown path ends in a 404, a
 * failed decompression in a 500 and a line on standard error. Nothing is cached, so every request
 * for a known path decompresses again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "shell/app_config.h"

namespace quellix::shell {

const Asset* AssetTable::find(std::string_view path) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    // The search stops at the first entry not below `path`, which may be a different file, so
    // equality is still checked.
    if (it == entries.end() || it->path != path) return nullptr;
    return &*it;
}

Result<std::string> decompress(const Asset& asset) {
    // The buffer has exactly the recorded size: a longer stream fails to decode, and a shorter one
    // is caught by the size comparison below.
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    auto status =
        BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS) return err("brotli stream is invalid");
    if (decoded != asset.size) return err("decompressed size differs from the recorded size");
    return out;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".svg", "image/svg+xml"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".json", "application/json"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
    // slash at 5, so there is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::string build_csp(const std::vector<std::pair<std::string, std::string>>& directives,
                      const std::vector<std::string_view>& hashes) {
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name;
        out += ' ';
        out += sources;
        // Hashes go only into an existing script-src; without that directive they are left out.
        if (name == "script-src") {
            for (auto hash : hashes) {
                out += ' ';
                out += hash;
            }
        }
    }
    return out;
}

AssetResponse serve_asset(const AppContext& context, const std::string& path) {
    AssetResponse response;
    const Asset* asset = context.assets ? context.assets->find(path) : nullptr;
    if (asset == nullptr) {
        response.status = 404;
        response.mime = "text/plain";
        response.body = "not found";
        return response;
    }
    auto body = decompress(*asset);
    if (!body) {
        std::fprintf(stderr, "asset %s is damaged: %s\n", path.c_str(), body.error().c_str());
        response.status = 500;
        response.mime = "text/plain";
        response.body = "damaged asset";
        return response;
    }
    response.mime = std::string(asset->mime);
    response.body = std::move(body.value());
    // The type comes from the table entry, not from `mime_type`, and must match exactly for the
    // policy to be sent.
    if (response.mime == "text/html") {
        std::vector<std::string_view> hashes(context.assets->script_hashes.begin(),
                                             context.assets->script_hashes.end());
        for (const auto& page : context.assets->page_hashes) {
            if (page.page == path) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
        }
        response.headers.emplace_back("Content-Security-Policy", build_csp(context.security.csp, hashes));
    }
    return response;
}

}  // namespace quellix::shell
