/*
 * Classifies navigation addresses by URI scheme. schemeOf extracts and lowercases the scheme, and
 * decide, decideInSignInWindow, isOwnPage and loggedAddress all build on it. The main rule loads
 * app: addresses and about:blank outside new windows, and hands off http, https and mailto only
 * when the user started the navigation and it is no redirect. loggedAddress reduces an address to
 * scheme and host for one log line.
 */
#include "app/NavigationPolicy.hpp"

#include <algorithm>
#include <optional>

#include "platform/CutText.hpp"
#include "platform/LogLineText.hpp"

namespace pelko {
namespace {

// Only ASCII letters change, whatever the locale.
char lowered(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowercase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lowered);
    return result;
}

// The scheme in lower case, or nothing when the text does not start with one (RFC 3986).
std::optional<std::string> schemeOf(std::string_view uri) {
    // The first colon ends the scheme: "A1+b:x" gives "a1+b", while ":x", "1a:x" and "c/d:x" give
    // nothing.
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(uri[0])) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = uri[i];
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return lowercase(uri.substr(0, colon));
}

bool isBlankPage(std::string_view uri) {
    constexpr std::string_view blank = "about:blank";
    // Matches case-insensitively and only as a whole: "ABOUT:BLANK#top" and "about:blank?x" count,
    // "about:blanks" does not.
    if (uri.size() < blank.size() || lowercase(uri.substr(0, blank.size())) != blank) return false;
    return uri.size() == blank.size() || uri[blank.size()] == '?' || uri[blank.size()] == '#';
}

}  // namespace

NavigationPolicy::Decision NavigationPolicy::decide(const NavigationRequest& request) {
    const auto scheme = schemeOf(request.uri);
    // An address without a scheme compares unequal to every name here, so it falls through to
    // refuse.
    if (!request.newWindow && (scheme == "app" || isBlankPage(request.uri))) return Decision::load;
    const bool external = scheme == "http" || scheme == "https" || scheme == "mailto";
    if (external && request.userGesture && !request.redirect) return Decision::handOff;
    return Decision::refuse;
}

NavigationPolicy::Decision NavigationPolicy::decideInSignInWindow(const NavigationRequest& request) {
    const auto scheme = schemeOf(request.uri);
    if (scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob")
        return Decision::load;
    // What the window would hand off still goes to the default handler; nothing else of it loads here.
    return decide(request) == Decision::handOff ? Decision::handOff : Decision::refuse;
}

bool NavigationPolicy::isOwnPage(std::string_view uri) {
    return schemeOf(uri) == "app";
}

std::string NavigationPolicy::loggedAddress(std::string_view uri) {
    const auto scheme = schemeOf(uri);
    if (!scheme) return "an address without a scheme";
    std::string_view rest = uri.substr(scheme->size() + 1);
    if (!rest.starts_with("//")) return *scheme + ":";
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 host keeps its brackets and ends at ']', so its colons are not taken for a
    // port; without a ']' the whole authority stays.
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    // The host is lowercased and cut to at most this many characters before escaping.
    constexpr std::size_t longestHost = 253;
    return *scheme + "://" + LogLineText::escaped(CutText::shortened(lowercase(host), longestHost));
}

}  // namespace pelko
