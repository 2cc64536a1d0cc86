#include "github/GitTokenRefresher.hpp"

#include "github/GitHubOAuthHTTPClientError.hpp"
#include "platform/MainQueue.hpp"
#include "platform/ProcessEnd.hpp"

namespace pelko {

struct GitTokenRefresher::Flight {
    Outcome outcome;
    bool ended = false;
};

std::shared_ptr<GitTokenRefresher> GitTokenRefresher::create(std::shared_ptr<GitAuthManager> authManager,
                                                             std::shared_ptr<GitHubOAuthHTTPClient> client,
                                                             std::shared_ptr<RefreshScheduler> scheduler,
                                                             OAuthTokenRecord::Clock clock) {
    return std::shared_ptr<GitTokenRefresher>(new GitTokenRefresher(std::move(authManager), std::move(client),
                                                                    std::move(scheduler), std::move(clock)));
}

GitTokenRefresher::GitTokenRefresher(std::shared_ptr<GitAuthManager> authManager,
                                     std::shared_ptr<GitHubOAuthHTTPClient> client,
                                     std::shared_ptr<RefreshScheduler> scheduler,
                                     OAuthTokenRecord::Clock clock)
    : authManager_(std::move(authManager)),
      client_(std::move(client)),
      scheduler_(std::move(scheduler)),
      clock_(std::move(clock)) {}

void GitTokenRefresher::setDelegate(std::weak_ptr<GitTokenRefresherDelegate> delegate) {
    std::lock_guard lock(delegateLock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<GitTokenRefresherDelegate> GitTokenRefresher::delegate() const {
    std::lock_guard lock(delegateLock_);
    return delegate_.lock();
}

void GitTokenRefresher::start() {
    std::lock_guard lock(startLock_);
    if (running_) return;
    running_ = true;
    scheduler_->scheduleRepeating(checkInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->evaluateRefresh();
    });
}

void GitTokenRefresher::stop() {
    std::lock_guard lock(startLock_);
    if (!running_) return;
    scheduler_->cancel();
    running_ = false;
}

bool GitTokenRefresher::expiresWithinMargin(const OAuthTokenRecord& record) const {
    return record.expiresAt.seconds() - clock_().seconds() <= refreshMarginSeconds;
}

bool GitTokenRefresher::maySend(const std::string& refreshToken) {
    std::lock_guard lock(stateLock_);
    // GitHub would refuse it again, and the page already knows the keyring kept it.
    if (refreshToken == deadRefreshToken_) return false;
    deadRefreshToken_.clear();
    return true;
}

bool GitTokenRefresher::pausedAfterFailure(const std::string& refreshToken) const {
    std::lock_guard lock(stateLock_);
    if (refreshToken != failingRefreshToken_) return false;
    const std::int64_t since = clock_().milliseconds() - lastFailureAt_.milliseconds();
    return since >= 0 && since < requestPauseSeconds * 1000;
}

std::optional<OAuthTokenRecord> GitTokenRefresher::inEffect(std::optional<OAuthTokenRecord> stored) {
    if (!stored) return stored;
    std::lock_guard lock(stateLock_);
    if (!unstored_) return stored;
    if (stored->refreshToken == unstoredReplaces_) return unstored_;
    // Another record is stored now (that pair, or a new sign-in's): the pair held is done with.
    unstored_.reset();
    unstoredReplaces_.clear();
    return stored;
}

void GitTokenRefresher::hold(const OAuthTokenRecord& pair, const std::string& storedRefreshToken) {
    std::lock_guard lock(stateLock_);
    unstored_ = pair;
    unstoredReplaces_ = storedRefreshToken;
}

void GitTokenRefresher::keyringTook(const OAuthTokenRecord& record) {
    {
        std::lock_guard lock(stateLock_);
        unstored_.reset();
        unstoredReplaces_.clear();
        failingRefreshToken_.clear();
    }
    if (auto target = delegate()) target->gitTokenRefresherDidRefresh(*this, record);
}

void GitTokenRefresher::evaluateRefresh() {
    if (ProcessEnd::hasBegun()) return;
    const auto stored = authManager_->loadToken();
    auto record = inEffect(stored);
    if (!record || record->refreshToken.empty() || !maySend(record->refreshToken)) return;
    // A pair the keyring did not take is offered to it again at each check.
    const bool unstored = record->refreshToken != stored->refreshToken;
    if (!unstored && !expiresWithinMargin(*record)) return;
    refresh(*record);
}

void GitTokenRefresher::storeHeldPairBeforeTheEnd(SerialQueue& queue) {
    {
        std::lock_guard lock(stateLock_);
        if (!unstored_) return;
    }
    // Made now, so that the end waits for it while it is still queued.
    queue.async([weak = weak_from_this(), errand = std::make_shared<ProcessEnd::Errand>()] {
        auto self = weak.lock();
        if (!self) return;
        std::optional<OAuthTokenRecord> pair;
        std::string replaces;
        {
            std::lock_guard lock(self->stateLock_);
            pair = self->unstored_;
            replaces = self->unstoredReplaces_;
        }
        if (!pair) return;
        auto replaced = GitAuthManager::ReplaceOutcome::unreadable;
        try {
            replaced = errand->run([&] { return self->authManager_->replaceToken(replaces, *pair); });
        } catch (const std::exception&) {
        }
        if (replaced == GitAuthManager::ReplaceOutcome::stored) self->keyringTook(*pair);
    });
}

std::optional<OAuthTokenRecord> GitTokenRefresher::freshToken(const OAuthTokenRecord& stored) {
    auto record = *inEffect(stored);
    if (record.refreshToken.empty() || !expiresWithinMargin(record)) return record;
    // The main thread waits for nobody; after the end has begun nothing is refreshed.
    if (MainQueue::isMainThread() || ProcessEnd::hasBegun()) return record;
    if (!maySend(record.refreshToken) || pausedAfterFailure(stored.refreshToken)) return record;
    auto outcome = refresh(record);
    if (outcome.ending == Ending::refreshed) return outcome.record;
    return inEffect(authManager_->loadToken());
}

GitAuthProviding::RefusedTokenRenewal GitTokenRefresher::renewRefusedToken(const std::string& accessToken) {
    using Renewal = GitAuthProviding::RefusedTokenRenewal;
    if (MainQueue::isMainThread() || ProcessEnd::hasBegun()) return Renewal{};
    const auto inKeyring = authManager_->loadToken();
    auto stored = inEffect(inKeyring);
    // Nothing read (gone, or the keyring did not answer this time): nothing to renew, and a record the
    // keyring still holds is no reason to delete it.
    if (!stored) return Renewal{std::nullopt, false};
    // Stored since the refused one was read: that one is worth the one more try.
    if (stored->accessToken != accessToken) return Renewal{stored, false};
    {
        std::lock_guard lock(stateLock_);
        if (accessToken == renewedAfterRefusal_) return Renewal{};
    }
    if (stored->refreshToken.empty() || !maySend(stored->refreshToken)) return Renewal{};
    if (pausedAfterFailure(inKeyring->refreshToken)) return Renewal{std::nullopt, false};

    auto outcome = refresh(*stored);
    switch (outcome.ending) {
        case Ending::refreshed: {
            std::lock_guard lock(stateLock_);
            renewedAfterRefusal_ = outcome.record->accessToken;
            return Renewal{outcome.record, false};
        }
        case Ending::overtaken:
            if (auto now = inEffect(authManager_->loadToken()); now && now->accessToken != accessToken)
                return Renewal{now, false};
            return Renewal{std::nullopt, false};
        case Ending::kept:
        case Ending::refused:
        case Ending::unfinished:
            return Renewal{std::nullopt, false};
    }
    return Renewal{std::nullopt, false};
}

GitTokenRefresher::Outcome GitTokenRefresher::refresh(const OAuthTokenRecord& record) {
    std::unique_lock lock(flightLock_);
    if (auto joined = flight_) {
        flightEnded_.wait_for(lock, refreshWaitLimit, [&] { return joined->ended; });
        return joined->ended ? joined->outcome : Outcome{};
    }
    auto flight = std::make_shared<Flight>();
    flight_ = flight;
    lock.unlock();

    // Whatever happens below, those waiting for this refresh are let go.
    struct Landing {
        GitTokenRefresher& self;
        Flight& flight;
        ~Landing() {
            std::lock_guard lock(self.flightLock_);
            flight.ended = true;
            self.flight_.reset();
            self.flightEnded_.notify_all();
        }
    } landing{*this, *flight};
    flight->outcome = exchange(record);
    return flight->outcome;
}

GitTokenRefresher::Outcome GitTokenRefresher::exchange(const OAuthTokenRecord& seen) {
    if (ProcessEnd::hasBegun()) return Outcome{Ending::overtaken, std::nullopt};
    // A refresh that ended since `seen` was read has spent its refresh token: never sent again.
    const auto stored = authManager_->loadToken();
    const auto record = inEffect(stored);
    if (!record || record->refreshToken != seen.refreshToken) return Outcome{Ending::overtaken, std::nullopt};
    // The refresh token the keyring holds: spent, while it has not taken the pair GitHub sent for it.
    std::string storedRefreshToken = stored->refreshToken;
    if (storedRefreshToken != record->refreshToken) {
        bool saved = false;
        try {
            saved = authManager_->replaceToken(storedRefreshToken, *record) ==
                    GitAuthManager::ReplaceOutcome::stored;
        } catch (const std::exception&) {
        }
        if (saved) {
            storedRefreshToken = record->refreshToken;
            keyringTook(*record);
        }
        // Those waiting get the pair held, stored or not, while it has time left.
        if (!expiresWithinMargin(*record)) return Outcome{Ending::refreshed, record};
    }
    const std::string sentRefreshToken = record->refreshToken;
    std::string failure;
    std::string saveFailure;
    bool refused = false;
    // GitHub's answer uses up the refresh token sent, so the pair it gives is stored even when the end
    // begins meanwhile; the exchange itself the end cuts off like any other. Either outcome is reported
    // before the errand ends, so that the end waits for its record too: a token deleted just before the
    // end is on record as one stored is.
    ProcessEnd::Errand errand;
    std::optional<OAuthTokenRecord> refreshed;
    auto replaced = GitAuthManager::ReplaceOutcome::unreadable;
    try {
        errand.run([&] {
            refreshed = record->updating(client_->refreshToken(sentRefreshToken), clock_);
            // Signed out or signed in anew meanwhile: this refresh no longer applies.
            try {
                replaced = authManager_->replaceToken(storedRefreshToken, *refreshed);
            } catch (const GitAuthManagerError& error) {
                saveFailure = error.what();
            }
        });
    } catch (const GitHubOAuthHTTPClientError& error) {
        failure = error.what();
        refused = error.code() == GitHubOAuthHTTPClientError::Code::refreshTokenRefused;
        refreshed.reset();
    } catch (const std::exception& error) {
        failure = error.what();
        refreshed.reset();
    }
    if (refreshed) {
        if (replaced != GitAuthManager::ReplaceOutcome::stored) {
            // The refresh token sent is spent whatever the keyring did. Only a keyring that answered
            // with no item (a sign-out) or with another refresh token (a new sign-in, a refresh stored
            // elsewhere) shows the pair overtaken; it is dropped then. Otherwise (the keyring refused
            // the pair, was locked, or did not answer) the pair GitHub sent is held, stands for the
            // stored record and is offered to the keyring again.
            if (ProcessEnd::hasBegun()) return Outcome{Ending::overtaken, std::nullopt};
            if (replaced == GitAuthManager::ReplaceOutcome::notCurrent)
                return Outcome{Ending::overtaken, std::nullopt};
            hold(*refreshed, storedRefreshToken);
            noteFailure(storedRefreshToken,
                        saveFailure.empty()
                            ? GitAuthManagerError(GitAuthManagerError::Code::keychainSaveFailed).what()
                            : saveFailure);
            return Outcome{Ending::refreshed, std::move(refreshed)};
        }
        keyringTook(*refreshed);
        return Outcome{Ending::refreshed, std::move(refreshed)};
    }
    // What the end of the process cut off (the refresh, the keyring) says nothing about the token. The
    // deletion is no errand's work: the end cuts it off.
    if (ProcessEnd::hasBegun()) return Outcome{Ending::overtaken, std::nullopt};
    if (!refused) return Outcome{keep(sentRefreshToken, storedRefreshToken, failure), std::nullopt};
    switch (authManager_->deleteToken(storedRefreshToken)) {
        case GitAuthManager::DeleteOutcome::notCurrent:
            return Outcome{Ending::overtaken, std::nullopt};
        case GitAuthManager::DeleteOutcome::kept:
            // The end began while the keyring was asked: its cut-off kept the token, not the keyring.
            if (ProcessEnd::hasBegun()) return Outcome{Ending::overtaken, std::nullopt};
            // Still signed in with a token that did not refresh: the delegate must hear why.
            failure = GitAuthManagerError(GitAuthManagerError::Code::keychainDeleteFailed).what();
            {
                std::lock_guard lock(stateLock_);
                deadRefreshToken_ = sentRefreshToken;
            }
            break;
        case GitAuthManager::DeleteOutcome::deleted:
            break;
    }
    if (auto target = delegate()) target->gitTokenRefresherDidFail(*this, failure);
    return Outcome{Ending::refused, std::nullopt};
}

GitTokenRefresher::Ending GitTokenRefresher::keep(const std::string& sentRefreshToken,
                                                  const std::string& storedRefreshToken,
                                                  const std::string& failure) {
    // Signed out or signed in anew meanwhile: the failure is no longer the stored token's.
    auto current = inEffect(authManager_->loadToken());
    if (!current || current->refreshToken != sentRefreshToken || ProcessEnd::hasBegun())
        return Ending::overtaken;
    noteFailure(storedRefreshToken, failure);
    return Ending::kept;
}

void GitTokenRefresher::noteFailure(const std::string& refreshToken, const std::string& failure) {
    bool first = false;
    {
        std::lock_guard lock(stateLock_);
        first = failingRefreshToken_ != refreshToken;
        failingRefreshToken_ = refreshToken;
        lastFailureAt_ = clock_();
    }
    if (first) {
        if (auto target = delegate()) target->gitTokenRefresherDidFailKeepingToken(*this, failure);
    }
}

}  // namespace pelko
