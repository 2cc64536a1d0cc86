/*
 * Constructs every long-lived service in one pass, sharing one ConfigStore, one GitAuthManager,
 * one Git process runner and one WebBridge among the services that need them. It then hands the
 * bridge its dependencies and starts the background work. The token reaches the Git service and
 * the dashboard languages provider only through tokenSupply, which gets the refresher attached
 * after those services already hold it. When GitHubOAuthEnvironment::load yields nothing,
 * tokenRefresher, oauthCoordinator and refreshQueue stay null and the bridge gets no sign-in
 * attachment.
 */
#include "app/AppServices.hpp"

#include "app/AnalyticsLogger.hpp"
#include "app/GestureBridge.hpp"
#include "app/ResourceBundle.hpp"
#include "app/WebAuthenticationSessionFactory.hpp"
#include "bridge/WebBridge.hpp"
#include "config/ConfigStore.hpp"
#include "config/PreviewTabsPersistenceService.hpp"
#include "dashboard/DashboardController.hpp"
#include "dashboard/DashboardLanguagesProvider.hpp"
#include "dashboard/DashboardMetricsService.hpp"
#include "dashboard/SystemMetricsService.hpp"
#include "git/GitCredentialBroker.hpp"
#include "git/GitService.hpp"
#include "git/ProcessGitProcessRunner.hpp"
#include "github/CurlGitHubGraphQLClient.hpp"
#include "github/CurlGitHubOAuthClient.hpp"
#include "github/DispatchRefreshScheduler.hpp"
#include "github/GitAuthManager.hpp"
#include "github/GitHubEndpoints.hpp"
#include "github/GitHubOAuthCoordinator.hpp"
#include "github/GitHubOAuthEnvironment.hpp"
#include "github/GitTokenRefresher.hpp"
#include "github/RefreshingGitAuthProvider.hpp"
#include "github/SecurityEventLogger.hpp"
#include "github/SystemKeychainStore.hpp"
#include "platform/Environment.hpp"
#include "platform/SerialQueue.hpp"
#include "terminal/CodexShimInstaller.hpp"
#include "terminal/TerminalService.hpp"

namespace pelko {

AppServices AppServices::build() {
    AppServices services;

    // The endpoints are read once and shared by the GraphQL client, the languages provider, the
    // OAuth client, the coordinator and the Git service's web base.
    const auto endpoints = GitHubEndpoints::from(Environment::process());
    services.configStore = std::make_shared<ConfigStore>();
    services.authManager = std::make_shared<GitAuthManager>(std::make_shared<SystemKeychainStore>());
    // What sends the token to GitHub gets it refreshed first when it is about to expire.
    auto tokenSupply = std::make_shared<RefreshingGitAuthProvider>(services.authManager);
    // One runner is shared by the Git service, the languages provider and the dashboard metrics.
    auto gitRunner = std::make_shared<ProcessGitProcessRunner>();
    // What runs of an earlier process left behind when it was killed goes before any run starts.
    ProcessGitProcessRunner::sweepLeftFolders(Environment::process().all());
    // Both sweeps happen before GitService is constructed, so no Git work of this process can be
    // swept.
    GitService::sweepLeftFolders(Environment::process().all());
    services.terminalService =
        TerminalService::create(services.configStore, nullptr, CodexShimInstaller::create());
    services.gitService = std::make_shared<GitService>(
        services.configStore, tokenSupply, std::make_shared<GitCredentialBroker>(), gitRunner,
        std::make_shared<CurlGitHubGraphQLClient>(endpoints),
        GitService::Options{.gitHubWebBase = endpoints.oauthBase});
    // The thresholds are the constants declared in AppServices, 0.12 and 0.35.
    services.gestureBridge = GestureBridge::create(pinchMagnitudeThreshold, pinchDispatchCooldown);
    services.bridge = WebBridge::create(services.gestureBridge);
    // The bridge needs the gesture bridge at creation, so the link back can only be set
    // afterwards.
    services.gestureBridge->setDelegate(services.bridge);
    services.previewTabsService = std::make_shared<PreviewTabsPersistenceService>();
    services.securityLogger = std::make_shared<SecurityEventLogger>();
    auto languagesProvider = std::make_shared<DashboardLanguagesProvider>(tokenSupply, gitRunner, endpoints);
    services.analyticsLogger = std::make_shared<AnalyticsLogger>();
    auto metricsService = std::make_shared<DashboardMetricsService>(services.configStore, languagesProvider,
                                                                    gitRunner, services.analyticsLogger);
    services.dashboardController =
        DashboardController::create(metricsService, services.bridge, services.analyticsLogger);
    services.systemMetricsService = std::make_shared<SystemMetricsService>(5.0);
    // The emitter is set now, but metrics are only started at the end, after the bridge has been
    // configured.
    services.systemMetricsService->setEventEmitter(services.bridge);

    // A reference, so the queue made inside the branch is stored in services and outlives this
    // function, which the async task below relies on.
    auto& refreshQueue = services.refreshQueue;
    if (auto settings =
            GitHubOAuthEnvironment::load(Environment::process(), ResourceBundle::resourceBundle())) {
        refreshQueue = std::make_shared<SerialQueue>("app.pelko.oauth-refresh");
        auto scheduler = std::make_shared<DispatchRefreshScheduler>(refreshQueue);
        auto client = std::make_shared<CurlGitHubOAuthClient>(settings->clientID, settings->clientSecret,
                                                              settings->redirectURI, endpoints);
        services.tokenRefresher = GitTokenRefresher::create(services.authManager, client, scheduler);
        // The Git service and the languages provider already hold tokenSupply, so attaching here
        // reaches them without rebuilding either.
        tokenSupply->attach(services.tokenRefresher);
        services.oauthCoordinator = GitHubOAuthCoordinator::create(
            {settings->clientID, settings->redirectURI, settings->scopes}, endpoints, services.authManager,
            client, services.tokenRefresher, std::make_shared<WebAuthenticationSessionFactory>());
    }

    // Configured only after every service exists, because the bridge receives all of them at once.
    services.bridge->configure({.terminalService = services.terminalService,
                                .gitService = services.gitService,
                                .configStore = services.configStore,
                                .authManager = services.authManager,
                                .securityLogger = services.securityLogger,
                                .previewTabsService = services.previewTabsService,
                                .dashboardController = services.dashboardController,
                                .analyticsLogger = services.analyticsLogger});
    // Both are set together in the branch above, so this amounts to "OAuth settings were loaded".
    if (services.oauthCoordinator && services.tokenRefresher) {
        services.bridge->attach(services.oauthCoordinator, services.tokenRefresher);
        // Read on the refresher's queue: the start never waits for the keyring.
        refreshQueue->async([auth = services.authManager,
                             weakRefresher = std::weak_ptr<GitTokenRefresher>(services.tokenRefresher)] {
            auto stored = auth->loadToken();
            // A stored token without a refresh token, or no stored token at all, leaves the
            // refresher unstarted.
            if (!stored || stored->refreshToken.empty()) return;
            if (auto refresher = weakRefresher.lock()) refresher->start();
        });
    }
    // Started last, so its first event goes to a bridge that is already configured.
    services.systemMetricsService->start();
    return services;
}

}  // namespace pelko
