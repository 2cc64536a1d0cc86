/*
 * Runs an OAuth sign-in in a modal GTK window with a WebKit view of its own. start opens the
 * window on the authorisation address, decide-policy inspects each navigation, and finish reports
 * the outcome at most once through the completion. A callback-scheme address completes the attempt
 * and never loads; other addresses follow NavigationPolicy::decideInSignInWindow. All sessions
 * share one web context and network session, made on the first start, and gOpenSession tells the
 * callback-scheme handler which session to finish. The window closes on a later main-queue turn,
 * never inside a WebKit signal.
 */
#include "app/WebAuthenticationSessionFactory.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <set>
#include <utility>

#include "app/NavigationPolicy.hpp"
#include "platform/MainQueue.hpp"
#include "platform/SystemLogger.hpp"
#include "platform/XdgFolders.hpp"
#include "platform/gui/DesktopUriLauncher.hpp"

namespace pelko {
namespace {

// Declared ahead so gOpenSession can point at a session before the class is defined.
class WebAuthenticationSession;

// The one session whose window is open, for the callback-scheme backstop.
WebAuthenticationSession* gOpenSession = nullptr;

class WebAuthenticationSession final : public OAuthSession,
                                       public std::enable_shared_from_this<WebAuthenticationSession> {
  public:
    // The launcher asks for window_ each time it launches, so a hand-off is parented to the window
    // only while it is open; it logs addresses only in loggedAddress form.
    WebAuthenticationSession(std::string url, std::string callbackScheme,
                             OAuthSessionFactory::Completion completion)
        : url_(std::move(url)),
          callbackScheme_(std::move(callbackScheme)),
          completion_(std::move(completion)),
          launcher_(std::make_shared<DesktopUriLauncher>(
              [this]() -> void* { return window_; },
              [](const std::string& uri) { return NavigationPolicy::loggedAddress(uri); })) {}
    // closeWindow disconnects every handler bound to this, so no GTK or WebKit signal reaches a
    // destroyed session.
    ~WebAuthenticationSession() override { closeWindow(); }

    void start() override;
    void cancel() override {
        // Dropping the completion first makes any later finish return early: a cancelled session
        // never calls back.
        completion_ = nullptr;
        closeWindow();
    }

    bool isCallback(const char* uri) const {
        if (!uri) return false;
        g_autofree char* scheme = g_uri_parse_scheme(uri);
        // The parsed scheme is compared case-insensitively; a null address or one without a scheme
        // is never a callback.
        return scheme && g_ascii_strcasecmp(scheme, callbackScheme_.c_str()) == 0;
    }

    // Completes at most once; the window closes on a later turn, outside WebKit's signal.
    void finish(OAuthSessionOutcome outcome) {
        // Clearing completion_ before queueing means a second finish, whether from load-failed,
        // close-request or the scheme handler, stops here.
        auto completion = std::exchange(completion_, nullptr);
        if (!completion) return;
        // self keeps the session alive until the queued turn runs, even if its owner lets go of it
        // meanwhile; the window is gone before the completion is called.
        MainQueue::shared().async([self = shared_from_this(), completion, outcome] {
            self->closeWindow();
            completion(outcome);
        });
    }

  private:
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
        // Only navigation and new-window decisions are inspected; returning FALSE leaves every
        // other decision to WebKit's default.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* self = static_cast<WebAuthenticationSession*>(data);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A callback address ends the attempt from either kind of decision, and ignoring it keeps
        // it from loading.
        if (self->isCallback(uri)) {
            webkit_policy_decision_ignore(decision);
            self->finish(OAuthSessionOutcome{std::string(uri), std::nullopt});
            return TRUE;
        }
        // Other new-window requests are left to WebKit's default handling.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        // What the window cannot show would fail its load, and a failed load ends the attempt: it goes
        // to the default handler or nowhere, and the window stays on its page.
        const NavigationRequest request{uri ? uri : "", webkit_navigation_action_is_user_gesture(action) != 0,
                                        webkit_navigation_action_is_redirect(action) != 0, false};
        const auto decided = NavigationPolicy::decideInSignInWindow(request);
        // FALSE lets WebKit go ahead with the navigation, which loads it.
        if (decided == NavigationPolicy::Decision::load) return FALSE;
        webkit_policy_decision_ignore(decision);
        self->handOffOrRefuse(request, decided);
        return TRUE;
    }

    void handOffOrRefuse(const NavigationRequest& request, NavigationPolicy::Decision decided) {
        // Built on first use and shared by every session.
        static const SystemLogger log("app.pelko.webview", "sign-in");
        const std::string address = NavigationPolicy::loggedAddress(request.uri);
        if (decided != NavigationPolicy::Decision::handOff) {
            log.notice("Refused a navigation to " + address +
                       " in the sign-in window (only its web pages load there, and mail addresses "
                       "the user opens go to the default handler)");
            return;
        }
        log.notice("Handing " + address + " to the default handler; the sign-in window stays on its page");
        // The full address goes to the launcher; only its scheme and host reach the log.
        launcher_->launch(request.uri);
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
        auto* self = static_cast<WebAuthenticationSession*>(data);
        // Ignoring the callback navigation interrupts the load; that is the success path.
        if (self->isCallback(uri) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
            return FALSE;
        // Any other failure, such as a network error, ends the attempt as loadFailed.
        self->finish(
            OAuthSessionOutcome{std::nullopt, OAuthSessionError(OAuthSessionError::Code::loadFailed)});
        return FALSE;
    }

    static gboolean onCloseRequest(GtkWindow*, gpointer data) {
        auto* self = static_cast<WebAuthenticationSession*>(data);
        self->finish(
            OAuthSessionOutcome{std::nullopt, OAuthSessionError(OAuthSessionError::Code::cancelled)});
        return TRUE;  // the window is closed by finish, after the completion is queued
    }

    void closeWindow() {
        // Cleared even when no window is open, so the scheme handler can never reach a closed
        // session.
        if (gOpenSession == this) gOpenSession = nullptr;
        if (!window_) return;
        GtkWidget* window = std::exchange(window_, nullptr);
        // Handlers are disconnected before the destroy, so close-request and load-failed cannot
        // fire into this during teardown.
        g_signal_handlers_disconnect_by_data(window, this);
        if (webView_) g_signal_handlers_disconnect_by_data(webView_, this);
        webView_ = nullptr;
        gtk_window_destroy(GTK_WINDOW(window));
    }

    std::string url_;
    std::string callbackScheme_;
    OAuthSessionFactory::Completion completion_;
    // Non-null from start until closeWindow; the window is destroyed only there.
    GtkWidget* window_ = nullptr;
    // The window's child, so destroying the window disposes of it; kept only to disconnect its
    // handlers.
    GtkWidget* webView_ = nullptr;
    std::shared_ptr<UriLaunching> launcher_;  // parented to this window while it is open
};

// A folder only its owner may enter: the data folder's cookies keep a GitHub session, and the cache
// keeps what the signed-in pages loaded.
void makePrivateFolder(const std::filesystem::path& folder) {
    // The mode applies only to folders created here, so an existing folder's group and other bits
    // are cleared afterwards; lstat leaves a symlink in the folder's place untouched.
    g_mkdir_with_parents(folder.c_str(), 0700);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0)
        g_chmod(folder.c_str(), 0700);
}

// The sign-in view's own context and persistent network session, made once. The network session keeps
// cookies in memory unless told otherwise, so its cookie manager stores them in the session's data
// folder, where a later start finds them.
struct AuthenticationWebContext {
    // Made once and kept for the life of the process.
    WebKitWebContext* context = nullptr;
    WebKitNetworkSession* session = nullptr;
    // Schemes already registered on the context, each registered only once.
    std::set<std::string> schemes;

    static AuthenticationWebContext& shared() {
        // The lambda runs once, on the first call to shared.
        static AuthenticationWebContext instance = [] {
            AuthenticationWebContext made;
            made.context = webkit_web_context_new();
            const auto& folders = XdgFolders::process();
            auto data = folders.appData() / "web-authentication";
            auto cache = folders.appCache() / "web-authentication";
            makePrivateFolder(data);
            makePrivateFolder(cache);
            made.session = webkit_network_session_new(data.c_str(), cache.c_str());
            webkit_cookie_manager_set_persistent_storage(
                webkit_network_session_get_cookie_manager(made.session), (data / "cookies.sqlite").c_str(),
                WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
            return made;
        }();
        return instance;
    }

    static void answerCallbackScheme(WebKitURISchemeRequest* request, gpointer) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // Reached only when a callback load gets past decide-policy. It finishes the open session
        // if the address matches, then answers the request with a cancellation error so nothing
        // loads; onLoadFailed then sees a callback address and lets it pass.
        if (gOpenSession && gOpenSession->isCallback(uri))
            gOpenSession->finish(OAuthSessionOutcome{std::string(uri), std::nullopt});
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "callback");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    void registerScheme(const std::string& scheme) {
        // A session with a scheme already registered reuses that registration; the handler reads
        // gOpenSession rather than session data, so it serves every session.
        if (!schemes.insert(scheme).second) return;
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), answerCallbackScheme, nullptr,
                                               nullptr);
    }
};

void WebAuthenticationSession::start() {
    // Calling start again on a session whose window is open does nothing.
    if (window_) return;
    auto& shared = AuthenticationWebContext::shared();
    shared.registerScheme(callbackScheme_);

    window_ = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window_), "GitHub");
    gtk_window_set_default_size(GTK_WINDOW(window_), 520, 720);
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    // The new window is itself among the toplevels, so the loop skips it and makes the window
    // transient for the first other one; each fetched item is unreffed.
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* candidate = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
        bool isOwn = GTK_WIDGET(candidate) == window_;
        if (!isOwn) gtk_window_set_transient_for(GTK_WINDOW(window_), candidate);
        g_object_unref(candidate);
        if (!isOwn) break;
    }
    g_signal_connect(window_, "close-request", G_CALLBACK(onCloseRequest), this);

    webView_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared.context, "network-session",
                                       shared.session, nullptr));
    g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this);
    gtk_window_set_child(GTK_WINDOW(window_), webView_);

    // Any other open session is cancelled: its completion is dropped and its window closed, so one
    // sign-in window is open at a time.
    if (gOpenSession && gOpenSession != this) gOpenSession->cancel();
    gOpenSession = this;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webView_), url_.c_str());
    gtk_window_present(GTK_WINDOW(window_));
}

}  // namespace

std::shared_ptr<OAuthSession> WebAuthenticationSessionFactory::makeSession(const std::string& url,
                                                                           const std::string& callbackScheme,
                                                                           Completion completion) {
    // Nothing opens until start; make_shared puts the session under a shared_ptr, which finish's
    // shared_from_this requires.
    return std::make_shared<WebAuthenticationSession>(url, callbackScheme, std::move(completion));
}

}  // namespace pelko
