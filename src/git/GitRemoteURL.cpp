/*
 * Decides whether a git remote URL names a GitHub repository and, if so, which owner and
 * repository, and pulls the host out of a URL. `parseGitHubRemoteURL` accepts the scheme form
 * (ssh, http, https or git) and git's scp-like "[user@]host:path" form. It checks the user, port
 * and host with the helpers below, matches the host against the configured GitHub host or a
 * subdomain of it through `isGitHubHost`, and then splits what is left of the path into owner and
 * name. `hostOf` uses the looser `splitURL` to read the host of any scheme URL, such as the
 * configured web address. Every function here is free of shared state.
 */
#include "git/GitRemoteURL.hpp"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "git/GitOutputText.hpp"

namespace pelko {

namespace {

// What `splitURL` returns; `path` views the text passed in, so it is valid only while that text
// lives.
struct URLParts {
    std::string scheme;  // lower case
    std::string host;    // without user and port
    std::string_view path;
};

// scheme://[user@]host[:port][/path]; nullopt for anything else.
std::optional<URLParts> splitURL(std::string_view text) {
    std::size_t separator = text.find("://");
    // A separator at position 0 means an empty scheme ("://host"), which is refused.
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    std::string_view scheme = text.substr(0, separator);
    if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
            return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
        })) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(separator + 3);
    // The authority ends at the first "/", "?" or "#"; with none of them, all of `rest` is
    // authority and the path stays empty.
    std::size_t pathStart = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, pathStart);
    std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed literal loses its brackets and any port ("[::1]:8080" gives "::1"); an unclosed
    // bracket refuses the URL.
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(1, close - 1);
    } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    // A query or fragment is cut off the path: "/a/b?x" gives "/a/b", and a path starting with "?"
    // becomes empty.
    if (std::size_t end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
    // Only the scheme is lower-cased here; `hostOf` lower-cases the host.
    return URLParts{GitOutputText::lowercased(scheme), std::string(host), path};
}

// Plain ASCII ranges, so the result never depends on the locale.
bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits, "-" and "." in labels that neither start nor end with "-": no IP literal in
// brackets, no percent-encoding, nothing a resolver or proxy might read as another host.
bool isPlainHostName(std::string_view host) {
    // 253 bytes for the whole name and 63 for each label (checked below) are DNS's limits; an
    // empty label, as in "a..b" or a trailing dot, is refused.
    if (host.empty() || host.size() > 253) return false;
    for (auto label : GitOutputText::split(host, ".")) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return isAsciiAlnum(c) || c == '-'; }))
            return false;
    }
    return true;
}

bool isPort(std::string_view port) {
    // At most five digits, so `stoi` cannot overflow; "" (as in "host:") and "65536" are refused,
    // "0" is accepted.
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoi(std::string(port)) <= 65535;
}

// The user (and password) before a single "@": printable, without another "@" or anything that
// ends an authority.
bool isUserName(std::string_view user) {
    // Any space, control byte or non-ASCII byte refuses the user part, as does each listed
    // delimiter.
    return !user.empty() && std::all_of(user.begin(), user.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f && c != '@' && c != '/' && c != '?' && c != '#' && c != '[' &&
               c != ']' && c != '\\';
    });
}

// GitHub's account and organisation names: letters, digits and "-", not starting with "-"; managed
// users add "_".
bool isOwnerName(std::string_view owner) {
    // "_" is accepted anywhere, the first character included; only "-" is barred from the front.
    return !owner.empty() && owner.size() <= 100 && owner.front() != '-' &&
           std::all_of(owner.begin(), owner.end(),
                       [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; });
}

// GitHub's repository names: letters, digits, "-", "_" and ".", never "." or "..".
bool isRepositoryName(std::string_view name) {
    // Dots are accepted elsewhere, so "a..b" and ".x" pass; only the exact names "." and ".."
    // fail.
    return !name.empty() && name.size() <= 100 && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace

bool GitRemoteURL::isGitHubHost(std::string_view host, std::string_view gitHubHost) {
    // An empty host or an empty configured host never matches.
    if (host.empty() || gitHubHost.empty()) return false;
    std::string h = GitOutputText::lowercased(host);
    std::string g = GitOutputText::lowercased(gitHubHost);
    // A subdomain needs a dot just before the suffix: with "github.com", "api.github.com" matches
    // and "evilgithub.com" does not.
    return h == g || (h.size() > g.size() && h.ends_with(g) && h[h.size() - g.size() - 1] == '.');
}

std::optional<RepositoryCoordinates> GitRemoteURL::parseGitHubRemoteURL(std::string_view url,
                                                                        std::string_view gitHubHost) {
    // Only the first line counts, trimmed of blanks.
    std::string_view text = GitOutputText::trimBlanks(url.substr(0, url.find_first_of("\r\n")));
    std::string_view path;
    if (std::size_t separator = text.find("://"); separator != std::string_view::npos) {
        std::string scheme = GitOutputText::lowercased(text.substr(0, separator));
        // Any other scheme, "file" for one, is never GitHub's.
        if (scheme != "ssh" && scheme != "http" && scheme != "https" && scheme != "git") return std::nullopt;
        std::string_view rest = text.substr(separator + 3);
        std::size_t pathStart = rest.find('/');
        if (pathStart == std::string_view::npos) return std::nullopt;
        std::string_view authority = rest.substr(0, pathStart);
        path = rest.substr(pathStart + 1);
        // The first "@" splits here; a second "@" stays in the host, which then fails
        // `isPlainHostName`.
        if (std::size_t at = authority.find('@'); at != std::string_view::npos) {
            if (!isUserName(authority.substr(0, at))) return std::nullopt;
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        // Unlike `splitURL` there is no bracket handling, so a bracketed host fails
        // `isPlainHostName` below.
        if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            if (!isPort(authority.substr(colon + 1))) return std::nullopt;
        }
        if (!isPlainHostName(host) || !isGitHubHost(host, gitHubHost)) return std::nullopt;
    } else {
        // scp-like, as git reads it: a colon before any slash, "[user@]host" before the colon.
        std::size_t colon = text.find(':');
        // No colon, or a "/" before the colon, means a local path such as "./a:b", which is not a
        // remote of this form.
        if (colon == std::string_view::npos || text.substr(0, colon).find('/') != std::string_view::npos)
            return std::nullopt;
        std::string_view host = text.substr(0, colon);
        if (std::size_t at = host.find('@'); at != std::string_view::npos) {
            if (!isUserName(host.substr(0, at))) return std::nullopt;
            host.remove_prefix(at + 1);
        }
        if (!isPlainHostName(host) || !isGitHubHost(host, gitHubHost)) return std::nullopt;
        path = text.substr(colon + 1);
        if (path.starts_with('/')) path.remove_prefix(1);
    }
    // "owner/name", "owner/name/" or "owner/name.git": nothing before, between or after.
    if (path.ends_with('/')) path.remove_suffix(1);
    // Exactly one "/" may remain: for "owner/group/name" the name is "group/name", which
    // `isRepositoryName` refuses.
    std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view owner = path.substr(0, slash);
    std::string_view name = path.substr(slash + 1);
    // Stripped after the trailing "/", so "owner/name.git/" gives "name"; a bare ".git" leaves an
    // empty name, which is refused.
    if (name.ends_with(".git")) name.remove_suffix(4);
    if (!isOwnerName(owner) || !isRepositoryName(name)) return std::nullopt;
    return RepositoryCoordinates{std::string(owner), std::string(name)};
}

// Anything `splitURL` cannot read gives an empty host; the constructor takes `gitHubHost_` from
// here.
std::string GitRemoteURL::hostOf(std::string_view url) {
    auto parts = splitURL(GitOutputText::trim(url));
    return parts ? GitOutputText::lowercased(parts->host) : std::string();
}

}  // namespace pelko
