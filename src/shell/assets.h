#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace quellix::shell {

// The origin every page is served from; only it may call the bridge.
inline constexpr std::string_view kAppScheme = "quellix";
inline constexpr std::string_view kAppOrigin = "quellix://localhost";

// One file of the built pages, Brotli-compressed, keyed by its absolute URL path ("/index.html").
struct Asset {
    std::string_view path;
    std::string_view mime;
    const std::uint8_t* brotli;
    std::size_t brotli_size;
    std::size_t size;  // uncompressed
};

struct PageScriptHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

// The read-only table compiled into the executable. Entries are sorted by path.
struct AssetTable {
    std::span<const Asset> entries;
    std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'", one per script module
    std::span<const PageScriptHashes> page_hashes;    // inline-script hashes per page
    std::span<const std::string_view> pages;          // the HTML pages

    const Asset* find(std::string_view path) const;
};

// Decompresses an entry; a size that differs from the recorded one is an error, never partial bytes.
Result<std::string> decompress(const Asset& asset);

// The content type of a file name by its extension.
std::string_view mime_type(std::string_view path);

// The policy text: directives in order, joined by "; ", with `hashes` appended to script-src.
std::string build_csp(const std::vector<std::pair<std::string, std::string>>& directives,
                      const std::vector<std::string_view>& hashes);

struct AssetResponse {
    int status = 200;
    std::string mime;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace quellix::shell
