/*
 * Implements the bridge as thin forwards onto one shared BridgeContext. Wiring stores the services
 * in that context and registers the bridge with them as a weak delegate or sink. Page lifecycle
 * calls drive the context's ScriptDelivery, and each inbound message is looked up in MessageRoutes
 * and handed the context. The subsystem helpers (ProjectMessages, FileMessages,
 * PreviewTabMessages, SignInMessages) do the real work against that same context, so the state
 * they read or write is context state, not bridge fields. configure and attach call
 * shared_from_this, so they need a bridge that is already owned by a shared_ptr, which create
 * provides.
 */
#include "bridge/WebBridge.hpp"

#include "bridge/BridgeContext.hpp"
#include "bridge/BridgePayloads.hpp"
#include "bridge/EventScript.hpp"
#include "bridge/FileMessages.hpp"
#include "bridge/MessageRoutes.hpp"
#include "bridge/PreviewTabMessages.hpp"
#include "bridge/ProjectMessages.hpp"
#include "bridge/SignInMessages.hpp"
#include "config/ProjectTab.hpp"
#include "explorer/ExplorerService.hpp"
#include "terminal/TerminalService.hpp"

namespace pelko {

// ---------------------------------------------------------------------------------------------------
// Construction and wiring

std::shared_ptr<WebBridge> WebBridge::create(std::shared_ptr<GestureBridge> gestureBridge,
                                             std::shared_ptr<ExplorerService> explorerService) {
    // Passkey is private, so only members such as create can name it; make_shared can still reach
    // the public constructor, and every bridge therefore starts out owned by a shared_ptr.
    return std::make_shared<WebBridge>(Passkey{}, std::move(gestureBridge), std::move(explorerService));
}

WebBridge::WebBridge(Passkey, std::shared_ptr<GestureBridge> gestureBridge,
                     std::shared_ptr<ExplorerService> explorerService)
    : context_(std::make_shared<BridgeContext>(std::move(gestureBridge), std::move(explorerService))) {}

WebBridge::~WebBridge() {
    // The explorer service came in as a shared_ptr that others may also own, so the watch is
    // stopped here explicitly rather than left to outlive the bridge.
    context_->explorerService->stopMonitoring();
}

void WebBridge::configure(const Dependencies& dependencies) {
    if (dependencies.terminalService) {
        // The service gets only a weak pointer, so it never keeps the bridge alive;
        // shared_from_this throws if the bridge is not yet owned by a shared_ptr.
        dependencies.terminalService->attach(std::weak_ptr<TerminalBridging>(shared_from_this()));
    }
    // Assigned even when null, so a second configure call replaces or clears an earlier service
    // rather than keeping it.
    context_->terminalService = dependencies.terminalService;
    if (dependencies.gitService) {
        dependencies.gitService->setEventSink(std::weak_ptr<GitServiceEventSink>(shared_from_this()));
    }
    context_->gitService = dependencies.gitService;
    context_->configStore = dependencies.configStore;
    context_->authManager = dependencies.authManager;
    // The sign-in status goes out from whatever the context holds at this point; attach sends it
    // again once the coordinator and refresher are set.
    SignInMessages::dispatchStoredStatus(*context_);
    context_->securityLogger = dependencies.securityLogger;
    context_->previewTabsService = dependencies.previewTabsService;
    context_->dashboardController = dependencies.dashboardController;
    context_->analyticsLogger = dependencies.analyticsLogger;
}

void WebBridge::attach(std::shared_ptr<GitHubOAuthCoordinating> oauthCoordinator,
                       std::shared_ptr<GitTokenRefreshing> tokenRefresher) {
    // Both are stored even when null; only the non-null ones get the bridge as their delegate
    // below.
    context_->oauthCoordinator = std::move(oauthCoordinator);
    context_->tokenRefresher = std::move(tokenRefresher);
    if (context_->oauthCoordinator) {
        context_->oauthCoordinator->setDelegate(
            std::weak_ptr<GitHubOAuthCoordinatorDelegate>(shared_from_this()));
    }
    if (context_->tokenRefresher) {
        context_->tokenRefresher->setDelegate(std::weak_ptr<GitTokenRefresherDelegate>(shared_from_this()));
    }
    SignInMessages::dispatchStoredStatus(*context_);
}

void WebBridge::setFolderPicker(std::shared_ptr<FolderPicking> folderPicker) {
    context_->folderPicker = std::move(folderPicker);
}

// ---------------------------------------------------------------------------------------------------
// Web view and event delivery

void WebBridge::attachWebView(const std::shared_ptr<ScriptEvaluating>& webView) {
    context_->delivery.attach(webView);
}

// The page that goes away takes its state with it: a page that loads starts, as the first did, with no
// terminal holding the window's keys and the dashboard closed. A page loaded anew (one had finished
// loading before) is sent the current state ahead of everything still owed to the page.
void WebBridge::pageEnded(ScriptDelivery::PageEnd end) {
    // The callback is handed to delivery rather than called here, so delivery decides whether the
    // current state is owed and queues it ahead of the scripts it already holds.
    context_->delivery.pageEnded(end, [this] { sendCurrentState(); });
    // Releases key focus from the session that had it; the service is held weakly and may already
    // be gone, in which case nothing happens.
    if (auto terminalService = context_->terminalService.lock()) {
        if (auto focused = terminalService->activeInputSessionID())
            terminalService->setInputFocus(*focused, false);
    }
    // The dashboard controller is also held weakly; a gone controller is skipped.
    if (auto dashboard = context_->dashboardController.lock()) dashboard->dismiss();
}

void WebBridge::notifyWebViewDidCommitNavigation() {
    pageEnded(ScriptDelivery::PageEnd::replaced);
}

void WebBridge::notifyWebContentProcessDidTerminate(bool pageLoadsAnew) {
    pageEnded(pageLoadsAnew ? ScriptDelivery::PageEnd::processEnded
                            : ScriptDelivery::PageEnd::processEndedForGood);
}

void WebBridge::notifyWebViewDidFinishNavigation() {
    // navigationFinished reports how many held scripts it ran; that count decides the first-load
    // case below.
    std::size_t held = context_->delivery.navigationFinished();
    // The configuration is sent again only on the very first finished load, only when nothing was
    // held, and only once a configuration is cached. Example: a first load that ran 3 held scripts
    // resends nothing; a first load with 0 held and a cached config sends app/config and the
    // sign-in status now. Later loads get their state through sendCurrentState instead.
    if (context_->delivery.finishedNavigations() == 1 && held == 0 && context_->cachedConfig) {
        // Copied first because updateConfigSnapshot caches the configuration again, which may
        // replace the object cachedConfig refers to.
        AppConfig config = *context_->cachedConfig;
        updateConfigSnapshot(config);
    }
}

// A page loaded anew has lost all it was sent; so it gets what the first page got at start, as things
// stand when the page before it went away: the configuration and sign-in status, the project it shows
// with its preview tabs, the sessions' snapshot, then the project's Git status. What happens after that
// follows it in order, as news. Nothing is started or restarted.
void WebBridge::sendCurrentState() {
    // Read once, so the activation loop and the Git refresh act on the same project.
    const auto active = context_->activeProjectID.value();
    if (context_->cachedConfig) {
        AppConfig config = *context_->cachedConfig;
        updateConfigSnapshot(config);
        // Only the active project is announced; with no active project, or one no longer in the
        // configuration, no activation or tabs are sent.
        for (const auto& project : config.projects) {
            if (project.id != active) continue;
            dispatchEvent("project/activate",
                          ActivationPayload{project.id.string(), project.name, project.rootPath}.toJson());
            dispatchPreviewTabs(project.id);
        }
    }
    // The terminal snapshot follows the project events, matching the order the first page got.
    if (auto terminalService = context_->terminalService.lock()) terminalService->sendSnapshot();
    // A refresh is only requested with a live Git service and an active project; nothing is
    // started here.
    if (auto gitService = context_->gitService.lock(); gitService && active)
        gitService->refreshStatus(active);
}

bool WebBridge::isWebViewReady() const {
    return context_->delivery.isReady();
}

std::string_view WebBridge::scriptHead() {
    return EventScript::head();
}

std::string_view WebBridge::scriptTail() {
    return EventScript::tail();
}

std::string WebBridge::eventScript(const std::string& type, const Json& payload) {
    return EventScript::build(type, payload);
}

void WebBridge::dispatchEvent(const std::string& type, const Json& payload) {
    context_->dispatchEvent(type, payload);
}

// ---------------------------------------------------------------------------------------------------
// Inbound routing

void WebBridge::handle(const Json& messageBody) {
    // A message without a string "type" field is dropped without a reply.
    auto type = json::stringField(&messageBody, "type");
    if (!type) return;
    // Types with no route yield an empty handler and are dropped as well.
    MessageHandler handler = MessageRoutes::handler(*type);
    if (!handler) return;
    // Handlers receive the type too, so one handler can serve several message types.
    handler(*context_, *type, json::objectField(&messageBody, "payload"));
}

// ---------------------------------------------------------------------------------------------------
// Configuration, activation, explorer, preview tabs, gestures

void WebBridge::updateConfigSnapshot(const AppConfig& config) {
    ProjectMessages::updateConfigSnapshot(*context_, config);
}

void WebBridge::notifyProjectActivated(const ProjectTab& tab) {
    // The published ID is set before anything is sent, so subscribers and the steps below see the
    // new project.
    context_->activeProjectID.set(tab.id);
    activateExplorerMonitoring(tab.id);
    // project/activate goes out before the preview tabs of that same project.
    dispatchEvent("project/activate", ActivationPayload{tab.id.string(), tab.name, tab.rootPath}.toJson());
    dispatchPreviewTabs(tab.id);
}

std::optional<Uuid> WebBridge::activeProjectID() const {
    return context_->activeProjectID.value();
}

Subscription WebBridge::subscribeActiveProjectID(std::function<void(const std::optional<Uuid>&)> handler) {
    return context_->activeProjectID.subscribe(std::move(handler));
}

void WebBridge::activateExplorerMonitoring(const Uuid& projectID) {
    FileMessages::activateExplorerMonitoring(*context_, projectID);
}

void WebBridge::requestExplorerDirectories(const Uuid& projectID,
                                           const std::vector<std::string>& relativePaths,
                                           const std::string& requestId) {
    FileMessages::requestExplorerDirectories(*context_, projectID, relativePaths, requestId);
}

std::optional<Uuid> WebBridge::monitoredExplorerProjectID() const {
    return context_->monitoredExplorerProjectID;
}

void WebBridge::dispatchPreviewTabs(const Uuid& projectID) {
    PreviewTabMessages::dispatchPreviewTabs(*context_, projectID);
}

bool WebBridge::isNonExpiring(const Date& date) {
    return SignInMessages::isNonExpiring(date);
}

void WebBridge::gestureBridgeDidDetect(GestureBridge&, const ColumnPinchEvent& event) {
    // Any direction other than expand is reported as "collapse".
    std::string direction = event.direction == ColumnPinchEvent::Direction::expand ? "expand" : "collapse";
    // Analytics is optional and gets only direction, magnitude and normalized position; the page
    // event also carries the location, scale factor and timestamp.
    if (context_->analyticsLogger) {
        context_->analyticsLogger->log("column_pinch_gesture", {{"direction", direction},
                                                                {"magnitude", event.magnitude},
                                                                {"normalizedX", event.normalizedX},
                                                                {"normalizedY", event.normalizedY}});
    }
    ColumnPinchPayload payload{direction,       event.magnitude, event.normalizedX, event.normalizedY,
                               event.locationX, event.locationY, event.scaleFactor, event.timestamp};
    dispatchEvent("layout/column-pinch", payload.toJson());
}

}  // namespace pelko
