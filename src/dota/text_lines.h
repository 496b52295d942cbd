#pragma once

#include <string_view>
#include <vector>

// How Steam's and Dota's key-value files are read here: line by line, pieces between double quotes.
namespace quellix::dota {

// Lines split at line feeds, one carriage return before each dropped; a last line without one counts.
template <class F>
void for_each_line(std::string_view text, F visit) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line);
        at = end + 1;
    }
}

// `line` split at every double quote; there is no escape character.
inline std::vector<std::string_view> split_at_quotes(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (;;) {
        std::size_t quote = line.find('"', at);
        if (quote == std::string_view::npos) {
            pieces.push_back(line.substr(at));
            return pieces;
        }
        pieces.push_back(line.substr(at, quote - at));
        at = quote + 1;
    }
}

}  // namespace quellix::dota
