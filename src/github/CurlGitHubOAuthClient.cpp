/*
 * Turns the OAuth code exchange, the refresh grant and the user lookup into HTTP requests sent
 * with CurlHttpTransport, and turns their answers into OAuthTokenResponse or GitHubUser. Every
 * failure becomes a GitHubOAuthHTTPClientError code. exchangeCode and refreshToken only build the
 * grant's fields and hand them to requestToken, which adds the secret, posts the form and decodes
 * the JSON. fetchUser does the same for the user. The settings are fixed at construction and never
 * change afterwards.
 */
#include "github/CurlGitHubOAuthClient.hpp"

#include <algorithm>

#include "github/CurlHttpTransport.hpp"
#include "github/GitHubOAuthHTTPClientError.hpp"
#include "github/UrlEncoding.hpp"
#include "platform/Json.hpp"

namespace pelko {
namespace {

using Error = GitHubOAuthHTTPClientError;

constexpr std::chrono::seconds idleTimeout{60};
constexpr std::chrono::seconds totalTimeout{120};

// Reads the answer without ever quoting it: a parser or type error becomes `invalidResponse`.
Json parseObject(const std::string& body) {
    auto value = json::parse(body);
    // An array, string or number at the top level fails here too, since every field below is
    // looked up by name.
    if (!value || !value->is_object()) throw Error(Error::Code::invalidResponse);
    return *value;
}

// GitHub's refusal of a refresh grant: its error answer, sent with 200 (as GitHub does) or a client
// error status (as OAuth 2.0 has it). Anything else (a portal's page, a proxy's, a server error) says
// nothing about the grant.
bool refusesGrant(const CurlHttpTransport::Response& response) {
    // Example: 401 and 200 go on to the body check, while 302 and 503 return false at once.
    if (response.status != 200 && (response.status < 400 || response.status > 499)) return false;
    auto value = json::parse(response.body);
    if (!value || !value->is_object()) return false;
    auto found = value->find("error");
    if (found == value->end() || !found->is_string()) return false;
    const auto& error = found->get_ref<const std::string&>();
    // Any other error string, or an "error" that is not a string, is not a refusal; requestToken
    // then treats the answer as an ordinary one and fails on its status or its fields.
    return error == "bad_refresh_token" || error == "invalid_grant";
}

}  // namespace

CurlGitHubOAuthClient::CurlGitHubOAuthClient(std::string clientID, std::optional<std::string> clientSecret,
                                             std::string redirectURI, GitHubEndpoints endpoints)
    : clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      redirectURI_(std::move(redirectURI)),
      endpoints_(std::move(endpoints)) {}

// Joins the fields in the given order with '&', with no separator before the first or after the
// last. Example: {{"a","1"},{"b","2"}} gives "a=1&b=2", and an empty list gives an empty body.
std::string CurlGitHubOAuthClient::formEncode(
    const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += urlencoding::encode(name) + "=" + urlencoding::encode(value);
    }
    return body;
}

OAuthTokenResponse CurlGitHubOAuthClient::exchangeCode(const std::string& code,
                                                       const std::string& codeVerifier) {
    // false: a failed exchange is never read as a refused grant, so any status other than 200 is
    // invalidResponse.
    return requestToken({{"client_id", clientID_},
                         {"redirect_uri", redirectURI_},
                         {"code", code},
                         {"grant_type", "authorization_code"},
                         {"code_verifier", codeVerifier}},
                        false);
}

OAuthTokenResponse CurlGitHubOAuthClient::refreshToken(const std::string& refreshToken) {
    // true makes requestToken look for GitHub's refusal before the status check, and demand a new
    // refresh token in the answer.
    return requestToken({{"client_id", clientID_},
                         {"redirect_uri", redirectURI_},
                         {"grant_type", "refresh_token"},
                         {"refresh_token", refreshToken}},
                        true);
}

// fields is taken by value so that the secret can be appended without touching the caller's list.
OAuthTokenResponse CurlGitHubOAuthClient::requestToken(
    std::vector<std::pair<std::string, std::string>> fields, bool isRefresh) {
    if (endpoints_.oauthBase.rfind("http", 0) != 0) throw Error(Error::Code::invalidConfiguration);
    if (clientSecret_) fields.emplace_back("client_secret", *clientSecret_);

    CurlHttpTransport::Request request;
    request.method = "POST";
    request.url = endpoints_.tokenURL();
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = formEncode(fields);
    request.idleTimeout = idleTimeout;
    request.totalTimeout = totalTimeout;
    auto response = CurlHttpTransport::send(request);
    // The refusal is looked for before the status check because GitHub may send it with 200 as
    // well as with a 4xx status.
    if (isRefresh && refusesGrant(response)) throw Error(Error::Code::refreshTokenRefused);
    if (response.status != 200) throw Error(Error::Code::invalidResponse);

    Json object = parseObject(response.body);
    OAuthTokenResponse token;
    try {
        // A scope that reqString rejects ends in invalidResponse through the catch below, before
        // the access token is looked at.
        token.scope = json::reqString(object, "scope");
        auto accessToken = json::optString(object, "access_token");
        if (!accessToken) throw Error(Error::Code::missingAccessToken);
        token.accessToken = *accessToken;
        token.refreshToken = json::optString(object, "refresh_token").value_or("");
        // An absent expires_in gives 0; the accepted range is 0 to maxExpiresIn.
        token.expiresIn =
            json::optInteger(object, "expires_in", 0, OAuthTokenResponse::maxExpiresIn).value_or(0);
        token.tokenType = json::optString(object, "token_type").value_or("bearer");
    } catch (const DecodeError&) {
        throw Error(Error::Code::invalidResponse);
    }
    // An exchange may yield an empty refresh token, but a refresh may not.
    if (isRefresh && token.refreshToken.empty()) throw Error(Error::Code::missingRefreshToken);
    // Example: "repo,read:org" becomes "repo read:org".
    std::replace(token.scope.begin(), token.scope.end(), ',', ' ');
    return token;
}

GitHubUser CurlGitHubOAuthClient::fetchUser(const std::string& accessToken) {
    // The same prefix check, on the API base.
    if (endpoints_.apiBase.rfind("http", 0) != 0) throw Error(Error::Code::invalidConfiguration);
    CurlHttpTransport::Request request;
    request.url = endpoints_.userURL();
    request.headers = {{"Accept", "application/vnd.github+json"}, {"Authorization", "Bearer " + accessToken}};
    request.idleTimeout = idleTimeout;
    request.totalTimeout = totalTimeout;
    auto response = CurlHttpTransport::send(request);
    // Every status other than 200, 401 included, is userFetchFailed, so a refused token is not
    // told apart here.
    if (response.status != 200) throw Error(Error::Code::userFetchFailed);

    Json object = parseObject(response.body);
    try {
        // login is required; avatar_url may be absent.
        return GitHubUser{json::reqString(object, "login"), json::optString(object, "avatar_url")};
    } catch (const DecodeError&) {
        throw Error(Error::Code::invalidResponse);
    }
}

}  // namespace pelko
