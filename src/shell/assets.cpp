#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace quellix::shell {

const Asset* AssetTable::find(std::string_view path) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    if (it == entries.end() || it->path != path) return nullptr;
    return &*it;
}

Result<std::string> decompress(const Asset& asset) {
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
        if (name == "script-src") {
            for (auto hash : hashes) {
                out += ' ';
                out += hash;
            }
        }
    }
    return out;
}

}  // namespace quellix::shell
