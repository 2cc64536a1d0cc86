#pragma once
// WorkspaceWindow: the application's one window, a GTK 4 window holding one WebKitGTK web view.
//
// It owns the web view and reports what happens in it through Callbacks: script messages of the one
// handler "pelko" (as JSON text, with the address of the main frame's page as last committed), each
// navigation of any frame and each new window before it happens (the callback lets it load or not; no
// second web view is ever made), the main frame's commits of new pages, the end of each committed
// page's load (WebKit also says a load finished when it failed before committing; that one is not
// reported, as the page shown did not change), failures, requests of the "app" URI
// scheme when a scheme handler is given (registered as secure and CORS-enabled), and files dropped on
// the view. Key presses are offered first to the key-down monitors (window capture phase), then to
// the key-equivalent handler; either may swallow the key. Each says whether the input method may use
// it (`KeyPress::composing`), read before the web view's input method sees it. Touchpad pinches and
// swipes go to their monitors and are never consumed.
//
// Main thread only. Made once per process: the "app" scheme is registered on the default web context.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/EventMonitoring.hpp"
#include "platform/gui/NavigationRequest.hpp"
#include "platform/gui/SchemeResponse.hpp"

namespace pelko {

class WorkspaceWindow final : public EventMonitoring, public std::enable_shared_from_this<WorkspaceWindow> {
    struct Passkey {};

  public:
    struct Callbacks {
        // `pageUri`: the main frame's page when the message came (empty before any page committed).
        std::function<void(const std::string& bodyJson, const std::string& pageUri)> scriptMessage;
        // True lets the navigation go on; a new window never opens, whatever it answers. Empty: every
        // navigation goes on.
        std::function<bool(const NavigationRequest& request)> decideNavigation;
        // A new page committed in the main frame: the page shown before is gone.
        std::function<void()> navigationCommitted;
        // The committed page's load ended, whole or cut short after it committed: that page is shown.
        std::function<void()> navigationFinished;
        // The address that failed to load and why; `committed`: after its page had replaced the one
        // shown. A load that fails before it commits (a file that cannot be shown, a download, a
        // folder) leaves the page shown as it was.
        std::function<void(const std::string& uri, const std::string& reason, bool committed)>
            navigationFailed;
        // The web content process crashed or was killed (not ended by the view itself): the page is
        // gone until it is loaded again.
        std::function<void()> webProcessCrashed;
        // Empty: no "app" scheme handler is registered.
        std::function<SchemeResponse(const std::string& uri)> schemeRequest;
        std::function<void(const std::vector<std::string>& paths)> filesDropped;
        // After the key-down monitors; true swallows the key.
        std::function<bool(const KeyPress& press)> keyEquivalent;
    };

    struct Options {
        std::string title = "pelko";
        int minimumWidth = 1280;
        int minimumHeight = 800;
    };

    // `application` is the GtkApplication the window belongs to (may be null for a bare window).
    static std::shared_ptr<WorkspaceWindow> create(void* application, Callbacks callbacks,
                                                   const Options& options);
    WorkspaceWindow(Passkey, void* application, Callbacks callbacks, const Options& options);
    ~WorkspaceWindow() override;
    WorkspaceWindow(const WorkspaceWindow&) = delete;
    WorkspaceWindow& operator=(const WorkspaceWindow&) = delete;

    // The GtkWindow*, for the application shell and dialogs.
    void* window() const;

    void present();
    // `baseUri` empty: no base address.
    void loadHtml(const std::string& html, const std::string& baseUri);
    void evaluateScript(const std::string& script);
    // `onFinished` runs once on the main thread when the page has run the script (`ran`, also when it
    // threw), when it never will (its web content process ended first: WebKit may say so before it
    // reports the process's end), or when the web view is gone (counted as run: nothing will run it).
    void evaluateScript(const std::string& script, std::function<void(bool ran)> onFinished);
    // Gives the web view keyboard focus on a later turn of the main loop, when it is in a window then.
    void focusWebViewSoon();

    // EventMonitoring
    Token addKeyDownMonitor(std::function<bool(const KeyPress&)> handler) override;
    Token addSwipeMonitor(std::function<void(const SwipeEvent&)> handler) override;
    Token addPinchMonitor(std::function<void(const PinchEvent&)> handler) override;
    void removeMonitor(Token token) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelko
