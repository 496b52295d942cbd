/*
 * Builds the address of the update feed and decides from the feed's answer whether there is a
 * newer version to offer. Placeholders in the endpoint are filled first and the finished address
 * is checked afterwards. An answer passes through its status, its JSON shape, its version and its
 * download address before the version order decides between an offer and none. Bad input comes
 * back as an error or an empty optional, and no state is kept between calls.
 */
#include "update/feed.h"

#include <charconv>
#include <vector>

#include "support/json.h"

namespace quellix::update {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted value, so a value that contains the placeholder
    // itself cannot make the loop run forever.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The pre-release parts are views into the parsed text, so that text must outlive the Version.
struct Version {
    unsigned long long core[3]{};
    std::vector<std::string_view> pre;
};

// Leading zeros are refused: 0 and 10 pass, 01 does not.
bool is_number(std::string_view part) {
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return part.size() == 1 || part[0] != '0';
}

// Yields at least one part, and keeps empty ones: "1..2" gives "1", "" and "2". The callers rely
// on this to reject misplaced dots.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    while (true) {
        auto end = text.find(at);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

std::optional<Version> parse_version(std::string_view text) {
    // Build metadata is cut off first because it may itself contain a dash, which would otherwise
    // be taken for the start of a pre-release.
    text = text.substr(0, text.find('+'));
    Version version;
    // Only the first dash separates, so 1.0.0-rc-1 has the single pre-release part rc-1.
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        version.pre = split(text.substr(dash + 1), '.');
        for (auto part : version.pre) {
            if (part.empty() ||
                part.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
                    std::string_view::npos) {
                return std::nullopt;
            }
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (!is_number(core[i])) return std::nullopt;
        auto [end, error] = std::from_chars(core[i].data(), core[i].data() + core[i].size(), version.core[i]);
        // The digits are already checked, so what fails here is a number too large for its type.
        if (error != std::errc()) return std::nullopt;
    }
    return version;
}

// Two all-digit parts are ordered by length and then by digits, so 9 comes before 10 and no
// conversion can overflow. An all-digit part comes before one with other characters, and two of
// the latter compare byte by byte.
int compare_identifiers(std::string_view a, std::string_view b) {
    bool a_number = a.find_first_not_of("0123456789") == std::string_view::npos;
    bool b_number = b.find_first_not_of("0123456789") == std::string_view::npos;
    if (a_number && b_number) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    } else if (a_number != b_number) {
        return a_number ? -1 : 1;
    }
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // The length test guarantees at least one character after the scheme, which the checks of
    // host[0] need. The scheme must be in lower case.
    if (url.size() <= scheme.size() || url.substr(0, scheme.size()) != scheme) return false;
    auto host = url.substr(scheme.size());
    return host[0] != '/' && host[0] != ':' && host[0] != '?' && host[0] != '#' &&
           url.find_first_of(" \t\r\n") == std::string_view::npos;
}

Result<std::string> feed_url(std::string_view endpoint, const FeedTarget& target) {
    std::string url(endpoint);
    replace_all(url, "{{target}}", target.target);
    replace_all(url, "{{arch}}", target.arch);
    replace_all(url, "{{bundle_type}}", target.bundle_type);
    replace_all(url, "{{current_version}}", target.current_version);
    // Checked after the replacement, so a filled-in value that brings in a space or removes the
    // host is caught too.
    if (!is_https_url(url)) return err("the update feed is not an https address");
    return url;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto left = parse_version(a);
    auto right = parse_version(b);
    if (!left || !right) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (left->core[i] != right->core[i]) return left->core[i] < right->core[i] ? -1 : 1;
    }
    // A pre-release comes before its release.
    if (left->pre.empty() != right->pre.empty()) return left->pre.empty() ? 1 : -1;
    // The first differing part decides. If the shared parts are equal, the longer list comes
    // later: 1.0.0-rc, then 1.0.0-rc.1, then 1.0.0.
    for (std::size_t i = 0; i < left->pre.size() && i < right->pre.size(); ++i) {
        if (int order = compare_identifiers(left->pre[i], right->pre[i]); order != 0) return order;
    }
    if (left->pre.size() == right->pre.size()) return 0;
    return left->pre.size() < right->pre.size() ? -1 : 1;
}

Result<std::optional<Offer>> read_feed_answer(long status, std::string_view body, std::string_view current_version) {
    if (status == 204) return std::optional<Offer>();
    if (status != 200) return err("the update feed answered " + std::to_string(status));
    // With exceptions turned off, malformed JSON yields a discarded value, which the object check
    // then refuses.
    Json answer = Json::parse(body, nullptr, false);
    if (!answer.is_object()) return err("the update feed's answer is not a JSON object");
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = answer.find(key);
        if (found == answer.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    // A missing or null field counts as empty text, but one of another type still gives none and
    // so fails the whole answer.
    auto optional_text = [&](const char* key) -> std::optional<std::string> {
        auto found = answer.find(key);
        if (found == answer.end() || found->is_null()) return std::string();
        return text(key);
    };
    auto version = text("version");
    auto url = text("url");
    auto signature = text("signature");
    auto notes = optional_text("notes");
    auto pub_date = optional_text("pub_date");
    if (!version || !url || !signature || !notes || !pub_date) {
        return err("the update feed's answer lacks a field or has one of the wrong type");
    }
    auto order = compare_versions(*version, current_version);
    if (!order) return err("the update feed offers a version that is not a semantic version");
    if (!is_https_url(*url)) return err("the update feed offers an address that is not https");
    // Comes after the address check, so an answer with a bad address is an error even when its
    // version is not newer.
    if (*order <= 0) return std::optional<Offer>();
    return std::optional<Offer>(Offer{*version, *url, *signature, *notes, *pub_date});
}

}  // namespace quellix::update
