/*
 * Builds the window's web view and routes what the window reports to the bridge, the logger and
 * the navigation policy. `create` makes the object and only then calls `build`, because
 * `weak_from_this` is empty until a shared_ptr owns it. `build` wires every window callback
 * through a weak pointer and then loads the page. Script messages from the application's own page
 * are parsed, with lone surrogate escapes repaired first if needed. Log messages go to the logger
 * and all others go to the bridge. Crashes reload the same index file until
 * `WebProcessCrashRecovery` says to stop.
 */
#include "app/WorkspaceWebView.hpp"

#include <chrono>

#include "app/FileDrop.hpp"
#include "app/GestureBridge.hpp"
#include "app/IndexPage.hpp"
#include "app/NavigationPolicy.hpp"
#include "app/ResourceBundle.hpp"
#include "app/WebViewLogger.hpp"
#include "app/ZoomShortcut.hpp"
#include "bridge/WebBridge.hpp"
#include "platform/CutText.hpp"
#include "platform/SystemLogger.hpp"
#include "platform/gui/DesktopUriLauncher.hpp"

namespace pelko {
namespace {

// The UTF-16 unit of a "\uXXXX" escape starting at `at`, or -1.
int escapedUnit(std::string_view text, size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The text with each lone surrogate escape replaced by "\ufffd", or nullopt when it holds none.
std::optional<std::string> replacingLoneSurrogates(std::string_view text) {
    bool replaced = false;
    std::string result;
    result.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        // A trailing lone backslash has no escape after it, so it is copied like any plain
        // character.
        if (text[at] != '\\' || at + 1 >= text.size()) {
            result += text[at++];
            continue;
        }
        const int unit = escapedUnit(text, at);
        if (unit < 0) {  // another escape: copy it whole, so an escaped backslash is not misread
            result.append(text.substr(at, 2));
            at += 2;
            continue;
        }
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const int next = high ? escapedUnit(text, at + 6) : -1;
        if (high && next >= 0xDC00 && next <= 0xDFFF) {
            result.append(text.substr(at, 12));
            at += 12;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            result += "\\ufffd";
            replaced = true;
            at += 6;
        } else {
            result.append(text.substr(at, 6));
            at += 6;
        }
    }
    // Returns nullopt when nothing was replaced, so the caller does not parse the same text again.
    if (!replaced) return std::nullopt;
    return result;
}

}  // namespace

std::shared_ptr<WorkspaceWebView> WorkspaceWebView::create(void* application,
                                                           std::shared_ptr<WebBridge> bridge,
                                                           std::shared_ptr<GestureBridge> gestureBridge,
                                                           const std::filesystem::path& resourceBundle,
                                                           WebViewLogger& logger,
                                                           std::shared_ptr<UriLaunching> launcher) {
    // Passkey is private, so only members can name it. This keeps construction going through
    // `create`, while `make_shared` can still reach the public constructor.
    auto view =
        std::make_shared<WorkspaceWebView>(Passkey{}, std::move(bridge), std::move(gestureBridge), logger);
    view->build(application, resourceBundle, std::move(launcher));
    return view;
}

WorkspaceWebView::WorkspaceWebView(Passkey, std::shared_ptr<WebBridge> bridge,
                                   std::shared_ptr<GestureBridge> gestureBridge, WebViewLogger& logger)
    : bridge_(std::move(bridge)), gestureBridge_(std::move(gestureBridge)), logger_(logger) {}

void WorkspaceWebView::build(void* application, const std::filesystem::path& resourceBundle,
                             std::shared_ptr<UriLaunching> launcher) {
    const auto indexFile = ResourceBundle::indexPage(resourceBundle);
    // Without an index page there is no scheme handler, and the `schemeRequest` callback below is
    // never set.
    if (!indexFile.empty()) schemeHandler_.emplace(indexFile.parent_path());

    // The window keeps these callbacks and the view keeps the window, so the lambdas hold the view
    // weakly to avoid an ownership cycle.
    std::weak_ptr<WorkspaceWebView> weak = weak_from_this();
    WorkspaceWindow::Callbacks callbacks;
    callbacks.scriptMessage = [weak](const std::string& body, const std::string& pageUri) {
        if (auto self = weak.lock()) self->didReceiveScriptMessage(body, pageUri);
    };
    callbacks.decideNavigation = [weak](const NavigationRequest& request) {
        auto self = weak.lock();
        // Once the view is gone, every navigation is refused.
        return self && self->decideNavigation(request);
    };
    callbacks.navigationCommitted = [weak] {
        if (auto self = weak.lock()) self->bridge_->notifyWebViewDidCommitNavigation();
    };
    callbacks.navigationFinished = [weak] {
        if (auto self = weak.lock()) self->bridge_->notifyWebViewDidFinishNavigation();
    };
    callbacks.navigationFailed = [](const std::string& uri, const std::string& reason, bool committed) {
        static const SystemLogger log("app.pelko.webview", "navigation");
        constexpr std::size_t shown = 512;  // the page chooses the address
        log.notice("The page did not load " + CutText::shortened(uri, shown) + " (" +
                   CutText::shortened(reason, shown) + "); " +
                   (committed ? "what of it loaded is shown and gets the events"
                              : "the page shown stays and keeps its events"));
    };
    // `indexFile` is captured by value, so each crash reloads the same page that `build` loaded.
    callbacks.webProcessCrashed = [weak, indexFile] {
        if (auto self = weak.lock()) self->webProcessDidCrash(indexFile);
    };
    if (schemeHandler_) {
        callbacks.schemeRequest = [weak](const std::string& uri) {
            auto self = weak.lock();
            // A request that arrives after the view or its handler is gone is answered with not
            // found.
            if (!self || !self->schemeHandler_) return AppBundleSchemeHandler::notFound();
            return self->schemeHandler_->respond(uri);
        };
    }
    callbacks.filesDropped = [weak](const std::vector<std::string>& paths) {
        auto self = weak.lock();
        if (!self) return;
        using namespace std::chrono;
        // The drop time is passed as seconds since the epoch, with a fractional part.
        const double now = duration<double>(system_clock::now().time_since_epoch()).count();
        if (auto script = FileDrop::script(paths, now)) self->evaluateScript(*script);
    };
    callbacks.keyEquivalent = [weak](const KeyPress& press) {
        auto self = weak.lock();
        auto shortcut = ZoomShortcut::match(press);
        // Returning false lets the window handle keys that are not zoom keys, and every key once
        // the view is gone.
        if (!self || !shortcut) return false;
        self->evaluateScript(shortcut->script());
        return true;
    };

    window_ = WorkspaceWindow::create(application, std::move(callbacks), {});
    // The default launcher looks the window up on each launch through a weak pointer and gets null
    // once the window is gone. Its addresses are logged in the policy's shortened form.
    launcher_ = launcher ? std::move(launcher)
                         : std::make_shared<DesktopUriLauncher>(
                               [window = std::weak_ptr<WorkspaceWindow>(window_)]() -> void* {
                                   auto shown = window.lock();
                                   return shown ? shown->window() : nullptr;
                               },
                               [](const std::string& uri) { return NavigationPolicy::loggedAddress(uri); });
    // The page is loaded before `update`, which attaches this view to the bridge the first time
    // and asks for focus.
    loadPage(indexFile);
    update();
}

void WorkspaceWebView::webProcessDidCrash(const std::filesystem::path& indexFile) {
    static const SystemLogger log("app.pelko.webview", "process");
    // Each crash asks the recovery object with the current time. Past its budget the bridge is
    // notified with false instead of the default argument, and nothing is loaded.
    if (!crashRecovery_.shouldReload(WebProcessCrashRecovery::Clock::now())) {
        log.error("The page's web content process ended; not reloading: it already reloaded " +
                  std::to_string(WebProcessCrashRecovery::maximumReloads) + " times within a minute");
        bridge_->notifyWebContentProcessDidTerminate(false);
        return;
    }
    log.error("The page's web content process ended; reloading the page");
    // From now on events wait for the page loaded anew, with what the ended one never ran.
    bridge_->notifyWebContentProcessDidTerminate();
    loadPage(indexFile);
}

void WorkspaceWebView::loadPage(const std::filesystem::path& indexFile) {
    // An empty path means the bundle has no index page, so the fallback HTML loads with no base
    // address.
    if (indexFile.empty()) {
        window_->loadHtml(IndexPage::fallbackHtml(), "");
        return;
    }
    auto page = IndexPage::load(indexFile);
    // The base address is passed only when `IndexPage::load` reports that the rewritten page
    // relies on it.
    window_->loadHtml(page.html, page.usesBaseAddress ? IndexPage::baseAddress : "");
}

void WorkspaceWebView::update() {
    // `attached_` makes the bridge and gesture attachment happen once, however often `update` is
    // called. Focus is requested on every call.
    if (!attached_) {
        attached_ = true;
        bridge_->attachWebView(shared_from_this());
        if (gestureBridge_) gestureBridge_->attach(window_);
    }
    window_->focusWebViewSoon();
}

void WorkspaceWebView::evaluateScript(const std::string& script) {
    window_->evaluateScript(script);
}

void WorkspaceWebView::evaluateScriptAndNotify(const std::string& script,
                                               std::function<void(bool ran)> onEvaluated) {
    window_->evaluateScript(script, std::move(onEvaluated));
}

std::optional<Json> WorkspaceWebView::parseMessageBody(std::string_view bodyJson) {
    // Well-formed bodies, the common case, are parsed once.
    if (auto body = json::parse(bodyJson)) return body;
    // Parsed again only when something was replaced: the same text would fail the same way.
    auto replaced = replacingLoneSurrogates(bodyJson);
    if (!replaced) return std::nullopt;
    return json::parse(*replaced);
}

bool WorkspaceWebView::decideNavigation(const NavigationRequest& request) {
    static const SystemLogger log("app.pelko.webview", "navigation");
    const auto decision = NavigationPolicy::decide(request);
    // Navigations that load are not logged; only hand-offs and refusals are.
    if (decision == NavigationPolicy::Decision::load) return true;
    const std::string address = NavigationPolicy::loggedAddress(request.uri);
    if (decision == NavigationPolicy::Decision::handOff) {
        log.notice("Handing " + address + " to the default handler; the window stays on its page");
        launcher_->launch(request.uri);
        return false;
    }
    const char* what = request.newWindow ? "a new window for " : "a navigation to ";
    // The reason is picked in this order: a redirect is reported as a redirect even when the user
    // did not start it either.
    const char* why = request.redirect       ? " (a redirect)"
                      : !request.userGesture ? " (not started by the user)"
                                             : " (only web and mail addresses go to the default handler)";
    log.notice(std::string("Refused ") + what + address + why);
    return false;
}

void WorkspaceWebView::didReceiveScriptMessage(const std::string& bodyJson, const std::string& pageUri) {
    // No other page may speak on the channel, whatever it posts.
    if (!NavigationPolicy::isOwnPage(pageUri)) return;
    auto body = parseMessageBody(bodyJson);
    // A body that is still unparsable after surrogate repair is dropped without an answer to the
    // page.
    if (!body) return;
    // Log messages are consumed here and never reach the bridge.
    if (auto line = WebViewLogger::lineForMessage(*body)) {
        logger_.log(*line);
        return;
    }
    bridge_->handle(*body);
}

}  // namespace pelko
