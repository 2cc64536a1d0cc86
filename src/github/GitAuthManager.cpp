/*
 * Keeps the sign-in as JSON in one keyring item. Every call reads it afresh through readToken, and
 * writes go through store. The conditional writes (replaceToken, deleteToken with a refresh token,
 * and deleteTokenIfCurrent) compare the current item with what the caller expects and then act,
 * both under one hold of writeLock_. This means no other write of this manager can land between
 * the check and the write.
 */
#include "github/GitAuthManager.hpp"

namespace pelko {

// Any code other than keychainSaveFailed gives the message "keychainDeleteFailed".
GitAuthManagerError::GitAuthManagerError(Code code)
    : std::runtime_error(code == Code::keychainSaveFailed ? "keychainSaveFailed" : "keychainDeleteFailed"),
      code_(code) {}

GitAuthManager::GitAuthManager(std::shared_ptr<KeychainStore> keychain) : keychain_(std::move(keychain)) {}

bool GitAuthManager::hasToken() const {
    // False for an unreadable item as well as for a missing one.
    return loadToken().has_value();
}

std::optional<OAuthTokenRecord> GitAuthManager::loadToken() const {
    return readToken().record;
}

GitAuthManager::StoredToken GitAuthManager::readToken() const {
    using State = StoredToken::State;
    auto read = keychain_->read(service, account);
    if (read.state == KeychainRead::State::missing) return {State::none, std::nullopt};
    // A found item without data, or any state other than missing and found, counts as unreadable,
    // never as signed out.
    if (read.state != KeychainRead::State::found || !read.data) return {State::unreadable, std::nullopt};
    auto value = json::parse(*read.data);
    if (!value) return {State::unreadable, std::nullopt};
    try {
        return {State::record, OAuthTokenRecord::fromJson(*value)};
    } catch (const DecodeError&) {
        return {State::unreadable, std::nullopt};
    }
}

bool GitAuthManager::deleteToken() {
    std::lock_guard lock(writeLock_);
    return keychain_->remove(service, account);
}

bool GitAuthManager::deleteTokenIfCurrent(const std::string& accessToken) {
    std::lock_guard lock(writeLock_);
    if (!holds(&OAuthTokenRecord::accessToken, accessToken)) return false;
    return keychain_->remove(service, account);
}

void GitAuthManager::saveToken(const OAuthTokenRecord& record) {
    std::lock_guard lock(writeLock_);
    store(record);
}

GitAuthManager::ReplaceOutcome GitAuthManager::replaceToken(const std::string& expectedRefreshToken,
                                                            const OAuthTokenRecord& record) {
    std::lock_guard lock(writeLock_);
    const auto current = readToken();
    // Reported apart from notCurrent so that a locked keyring is not taken for a sign-out; the
    // item is left untouched.
    if (current.state == StoredToken::State::unreadable) return ReplaceOutcome::unreadable;
    if (!current.record || current.record->refreshToken != expectedRefreshToken)
        return ReplaceOutcome::notCurrent;
    store(record);
    return ReplaceOutcome::stored;
}

GitAuthManager::DeleteOutcome GitAuthManager::deleteToken(const std::string& expectedRefreshToken) {
    std::lock_guard lock(writeLock_);
    // holds reads through loadToken, so an unreadable item also counts as notCurrent and stays in
    // place.
    if (!holds(&OAuthTokenRecord::refreshToken, expectedRefreshToken)) return DeleteOutcome::notCurrent;
    return keychain_->remove(service, account) ? DeleteOutcome::deleted : DeleteOutcome::kept;
}

// The member pointer lets one helper compare either the access token or the refresh token.
bool GitAuthManager::holds(std::string OAuthTokenRecord::*field, const std::string& value) const {
    auto current = loadToken();
    return current && (*current).*field == value;
}

void GitAuthManager::store(const OAuthTokenRecord& record) {
    std::string data = json::encode(record.toJson());
    // A failed save throws, unlike the deletions, which report through their results.
    if (!keychain_->save(data, service, account))
        throw GitAuthManagerError(GitAuthManagerError::Code::keychainSaveFailed);
}

}  // namespace pelko
