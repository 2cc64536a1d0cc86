#pragma once
// WorkspaceWebView: the window's web view and its coordinator. It builds the window's web view with
// the one script message handler "pelko", serves the page's files through the "app" scheme from the
// folder of the bundle's index page (none without one), loads the rewritten index page with the base
// "app://bundle/" (or the fallback page), and attaches itself to the bridge as the page's script
// target. Only the application's own page loads, in any frame (NavigationPolicy): a navigation the user
// starts to a web or mail address goes to the default handler, anything else is refused, each logged
// once with the address cut to its scheme and host. Page messages reach a handler only while the main
// frame shows the application's page: those of type "webview/log" go to the web view log, every other
// one to WebBridge::handle. A main-frame commit and the end of that page's load drive the bridge's
// readiness: a navigation that fails or ends before it commits (a download, a file the view cannot
// show, a folder) leaves the page shown ready, its events flowing. Dropped files and the zoom keys are
// handed to the page as events. When the web content process crashes the page is loaded again, at most
// three times a minute, each logged; from the crash on the bridge holds its events for the page loaded
// anew. Past that budget events are dropped: no page will come to take them.
//
// Main thread only. Holds the bridge strongly (the bridge holds this weakly); made once per window.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/AppBundleSchemeHandler.hpp"
#include "app/WebProcessCrashRecovery.hpp"
#include "bridge/ScriptEvaluating.hpp"
#include "platform/Json.hpp"
#include "platform/gui/UriLaunching.hpp"
#include "platform/gui/WorkspaceWindow.hpp"

namespace pelko {

class GestureBridge;
class WebBridge;
class WebViewLogger;

class WorkspaceWebView final : public ScriptEvaluating,
                               public std::enable_shared_from_this<WorkspaceWebView> {
    struct Passkey {};

  public:
    // `application` is the GtkApplication* (null for a window of its own). Without a launcher, addresses
    // go to the desktop's default handler (DesktopUriLauncher).
    static std::shared_ptr<WorkspaceWebView> create(void* application, std::shared_ptr<WebBridge> bridge,
                                                    std::shared_ptr<GestureBridge> gestureBridge,
                                                    const std::filesystem::path& resourceBundle,
                                                    WebViewLogger& logger,
                                                    std::shared_ptr<UriLaunching> launcher = nullptr);
    WorkspaceWebView(Passkey, std::shared_ptr<WebBridge> bridge, std::shared_ptr<GestureBridge> gestureBridge,
                     WebViewLogger& logger);

    // Attaches to the bridge when it holds another web view, and asks for keyboard focus again.
    void update();
    const std::shared_ptr<WorkspaceWindow>& window() const { return window_; }

    // ScriptEvaluating
    void evaluateScript(const std::string& script) override;
    void evaluateScriptAndNotify(const std::string& script,
                                 std::function<void(bool ran)> onEvaluated) override;

    // Coordinator: one script message body as JSON text, while the main frame shows `pageUri`.
    void didReceiveScriptMessage(const std::string& bodyJson, const std::string& pageUri);
    // Coordinator: true lets the navigation go on.
    bool decideNavigation(const NavigationRequest& request);
    // The body of a script message. Page strings may hold lone UTF-16 surrogates (a string cut inside
    // an emoji), which the web engine writes as "\udXXX" escapes that a strict JSON reader rejects;
    // they become U+FFFD, like any other text that is not valid Unicode, so the message is not lost.
    // Parsed in time linear in its length, at most twice: again only when a surrogate was replaced.
    static std::optional<Json> parseMessageBody(std::string_view bodyJson);

  private:
    void build(void* application, const std::filesystem::path& resourceBundle,
               std::shared_ptr<UriLaunching> launcher);
    void loadPage(const std::filesystem::path& indexFile);
    void webProcessDidCrash(const std::filesystem::path& indexFile);

    std::shared_ptr<WebBridge> bridge_;
    WebProcessCrashRecovery crashRecovery_;
    std::shared_ptr<GestureBridge> gestureBridge_;
    WebViewLogger& logger_;
    std::optional<AppBundleSchemeHandler> schemeHandler_;
    std::shared_ptr<WorkspaceWindow> window_;
    std::shared_ptr<UriLaunching> launcher_;
    bool attached_ = false;
};

}  // namespace pelko
