#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

// The update feed: its address for this build and its answer.
namespace quellix::update {

// What this build asks the feed for: the placeholders of the configured endpoint.
struct FeedTarget {
    std::string target = "linux";
    std::string arch = "x86_64";
    std::string bundle_type = "bin";  // the artifact is the new executable itself
    std::string current_version;
};

// The endpoint with its placeholders filled; an error unless the result is an https address.
Result<std::string> feed_url(std::string_view endpoint, const FeedTarget& target);

// Semantic-version order (major.minor.patch, then pre-release; build metadata ignored): negative, zero or
// positive as `a` comes before, with or after `b`; none when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct Offer {
    std::string version;
    std::string url;        // https
    std::string signature;  // the text of the artifact's signature file
    std::string notes;
    std::string pub_date;
};

// The feed's answer: none for 204, or for 200 with a version not above `current_version`; an offer for a
// newer one; an error for anything else.
Result<std::optional<Offer>> read_feed_answer(long status, std::string_view body, std::string_view current_version);

// True for an absolute https address with a host.
bool is_https_url(std::string_view url);

}  // namespace quellix::update
