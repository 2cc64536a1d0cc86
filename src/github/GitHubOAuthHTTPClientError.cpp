/*
 * Builds GitHubOAuthHTTPClientError, whose what() text is only its code's case name, so no
 * response text reaches it.
 */
#include "github/GitHubOAuthHTTPClientError.hpp"

namespace pelko {
namespace {

const char* caseName(GitHubOAuthHTTPClientError::Code code) {
    using Code = GitHubOAuthHTTPClientError::Code;
    switch (code) {
        case Code::invalidConfiguration:
            return "invalidConfiguration";
        case Code::invalidResponse:
            return "invalidResponse";
        case Code::missingAccessToken:
            return "missingAccessToken";
        case Code::missingRefreshToken:
            return "missingRefreshToken";
        case Code::userFetchFailed:
            return "userFetchFailed";
        case Code::refreshTokenRefused:
            return "refreshTokenRefused";
    }
    // Reached only by a value outside the listed cases, which is then named "invalidResponse".
    return "invalidResponse";
}

}  // namespace

GitHubOAuthHTTPClientError::GitHubOAuthHTTPClientError(Code code)
    : std::runtime_error(caseName(code)), code_(code) {}

}  // namespace pelko
