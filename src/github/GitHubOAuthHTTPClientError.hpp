#pragma once
// GitHubOAuthHTTPClientError: why a token request or the user lookup failed. It has no text of its
// own: its description is the case name, such as "missingRefreshToken". It never carries a response
// body or a parser message (either can hold token bytes). `refreshTokenRefused` is GitHub's own refusal
// of a refresh grant (its "bad_refresh_token" or "invalid_grant" answer); every other case says
// nothing about the grant.
#include <stdexcept>

namespace pelko {

class GitHubOAuthHTTPClientError : public std::runtime_error {
  public:
    enum class Code {
        invalidConfiguration,
        invalidResponse,
        missingAccessToken,
        missingRefreshToken,
        userFetchFailed,
        refreshTokenRefused
    };

    explicit GitHubOAuthHTTPClientError(Code code);
    Code code() const { return code_; }

  private:
    Code code_;
};

}  // namespace pelko
