/*
 * Wraps one GTK window holding one WebKitGTK web view, and turns the toolkit's signals into the
 * Callbacks and monitors that WorkspaceWindow exposes. The constructor connects the handlers in
 * the anonymous namespace to the window, the web view, its content manager and event controllers,
 * passing the Impl pointer as user data; each handler converts its event and calls into that Impl.
 * Impl holds the shared state: the widgets, the last committed address, whether a committed load
 * is still open, the monitor list with its token counter, and the running pinch scale and swipe
 * sum. The "app" scheme handler is registered without user data and finds its Impl through one
 * static pointer, which the constructor sets and the destructor clears. Destroying the window
 * nulls the widget pointers, and the methods that touch a widget check them first.
 */
#include "platform/gui/WorkspaceWindow.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <utility>

#include "platform/MainQueue.hpp"
#include "platform/gui/ComposeSequenceMirror.hpp"

namespace pelko {

// Every signal connection holds this object's address, so it must not move; it stays behind
// impl_'s unique_ptr for the window's whole life.
struct WorkspaceWindow::Impl {
    enum class MonitorKind { keyDown, swipe, pinch };
    // Only the function matching `kind` is set; the add methods leave the other two empty, and
    // forEachMonitor filters by kind before calling.
    struct Monitor {
        Token token;
        MonitorKind kind;
        std::function<bool(const KeyPress&)> key;
        std::function<void(const SwipeEvent&)> swipe;
        std::function<void(const PinchEvent&)> pinch;
    };

    // Moved in once by the constructor. Any member may be empty, and each use checks it first.
    Callbacks callbacks;
    GtkWidget* window = nullptr;
    GtkWidget* webView = nullptr;
    WebKitUserContentManager* contentManager = nullptr;
    // A page committed whose load has not ended yet.
    bool commitLoading = false;
    // Empty until the first main-frame commit. It goes with every script message, so a message is
    // tied to the page shown when it arrived.
    std::string committedUri;
    std::vector<Monitor> monitors;
    // Starts at 1 and only grows, shared by all three kinds, so no token is handed out twice and 0
    // is never handed out.
    Token nextToken = 1;
    // The pinch scale at the previous pinch event; each reported delta is the difference from it.
    double lastPinchScale = 1.0;
    // Horizontal movement summed over one swipe of three or more fingers, reported only at its
    // end.
    double swipeDeltaX = 0;
    ComposeSequenceMirror composeMirror;

    // The default web context has one "app" handler for the process. This names the window that
    // answers it: the last window constructed with a schemeRequest.
    static Impl* schemeTarget;

    // Calls `pick` for each monitor of `kind` in the order installed, and stops at the first one
    // that returns true. A monitor removed by an earlier handler during the same event is skipped,
    // because it is checked against the live list. A monitor added during the event is only in the
    // live list, so it first sees the next event.
    template <class Event, class Pick>
    void forEachMonitor(MonitorKind kind, const Event& event, Pick pick) {
        auto snapshot = monitors;  // a monitor may add or remove monitors
        for (auto& monitor : snapshot) {
            if (monitor.kind != kind) continue;
            bool stillInstalled = std::any_of(monitors.begin(), monitors.end(),
                                              [&](const Monitor& m) { return m.token == monitor.token; });
            if (stillInstalled && pick(monitor, event)) return;
        }
    }

    // The web view's input method shows text it is composing (a dead key, romaji not yet converted).
    bool webViewComposes() const {
        // After the window is destroyed there is no view to ask.
        if (!webView) return false;
        WebKitInputMethodContext* context =
            webkit_web_view_get_input_method_context(WEBKIT_WEB_VIEW(webView));
        if (!context) return false;
        char* text = nullptr;
        GList* underlines = nullptr;
        guint cursor = 0;
        // The preedit text and the underline list come back owned by the caller, so both are freed
        // below whether or not they are used.
        webkit_input_method_context_get_preedit(context, &text, &underlines, &cursor);
        // An empty preedit string counts as not composing.
        const bool composing = text && *text;
        g_free(text);
        g_list_free_full(underlines, reinterpret_cast<GDestroyNotify>(webkit_input_method_underline_free));
        return composing;
    }

    // Returning true stops GTK from delivering the key further. Because the controller runs in the
    // window's capture phase, a swallowed key never reaches the web view.
    bool keyPressed(GdkEvent* event, guint keyval, guint keycode, GdkModifierType state) {
        KeyPress press;
        // Asked first, so that the mirror sees every key, also those a monitor or shortcut takes.
        press.returning = composeMirror.offeredBefore(event);
        // pending() is read before offer(event) so that `continuing` reflects the state before
        // this key, while `composing` includes the mirror's answer for this key.
        const bool webViewComposing = webViewComposes();
        press.continuing = composeMirror.pending() || webViewComposing;
        press.composing = composeMirror.offer(event) || webViewComposing;
        press.keyval = keyval;
        // Keyvals without a character map to 0.
        press.character = gdk_keyval_to_unicode(keyval);
        press.keycode = keycode;
        press.modifierState = static_cast<std::uint32_t>(state);
        press.shift = (state & GDK_SHIFT_MASK) != 0;
        press.control = (state & GDK_CONTROL_MASK) != 0;
        press.alt = (state & GDK_ALT_MASK) != 0;
        // Super and Meta are folded into one flag.
        press.super = (state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0;
        bool swallowed = false;
        // Stops at the first monitor that returns true; `swallowed` keeps that answer.
        forEachMonitor(MonitorKind::keyDown, press, [&](const Monitor& monitor, const KeyPress& p) {
            swallowed = monitor.key(p);
            return swallowed;
        });
        if (swallowed) return true;
        // With no keyEquivalent handler the key is not swallowed.
        return callbacks.keyEquivalent && callbacks.keyEquivalent(press);
    }

    // Pinch events at every phase, and swipes of three or more fingers, become PinchEvent and
    // SwipeEvent. The dispatch lambdas return false, so every monitor of the kind runs and none
    // consumes the gesture.
    void touchpadEvent(GdkEvent* event) {
        const auto type = gdk_event_get_event_type(event);
        const auto phase = gdk_touchpad_event_get_gesture_phase(event);
        if (type == GDK_TOUCHPAD_PINCH) {
            PinchEvent pinch;
            const double scale = gdk_touchpad_event_get_pinch_scale(event);
            switch (phase) {
                case GDK_TOUCHPAD_GESTURE_PHASE_BEGIN:
                    pinch.phase = PinchEvent::Phase::began;
                    // Begin sets the baseline. Only changed and ended events get a computed delta.
                    lastPinchScale = scale;
                    break;
                case GDK_TOUCHPAD_GESTURE_PHASE_UPDATE:
                    pinch.phase = PinchEvent::Phase::changed;
                    break;
                case GDK_TOUCHPAD_GESTURE_PHASE_END:
                    pinch.phase = PinchEvent::Phase::ended;
                    break;
                case GDK_TOUCHPAD_GESTURE_PHASE_CANCEL:
                    pinch.phase = PinchEvent::Phase::cancelled;
                    break;
            }
            if (pinch.phase == PinchEvent::Phase::changed || pinch.phase == PinchEvent::Phase::ended) {
                // Scale 1.0 at begin and 1.25 at an update gives a delta of 0.25; a following end
                // at 1.1 gives -0.15.
                pinch.magnificationDelta = scale - lastPinchScale;
                lastPinchScale = scale;
            }
            double x = 0, y = 0;
            gdk_event_get_position(event, &x, &y);
            locate(x, y, pinch);
            forEachMonitor(MonitorKind::pinch, pinch, [](const Monitor& monitor, const PinchEvent& e) {
                monitor.pinch(e);
                return false;
            });
        } else if (type == GDK_TOUCHPAD_SWIPE && gdk_touchpad_event_get_n_fingers(event) >= 3) {
            // A new gesture starts its sum from zero.
            if (phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN) swipeDeltaX = 0;
            double dx = 0, dy = 0;
            gdk_touchpad_event_get_deltas(event, &dx, &dy);
            // The end event's own dx is added before the sum is reported.
            swipeDeltaX += dx;
            if (phase == GDK_TOUCHPAD_GESTURE_PHASE_END) {
                // Fingers moving left page forward, as on other desktops.
                SwipeEvent swipe{-swipeDeltaX};
                swipeDeltaX = 0;
                forEachMonitor(MonitorKind::swipe, swipe, [](const Monitor& monitor, const SwipeEvent& e) {
                    monitor.swipe(e);
                    return false;
                });
            } else if (phase == GDK_TOUCHPAD_GESTURE_PHASE_CANCEL) {
                // A cancelled swipe is dropped without reporting.
                swipeDeltaX = 0;
            }
        }
    }

    // Event positions are relative to the window's surface; the gesture bridge wants view coordinates.
    void locate(double surfaceX, double surfaceY, PinchEvent& pinch) const {
        pinch.viewWidth = gtk_widget_get_width(webView);
        pinch.viewHeight = gtk_widget_get_height(webView);
        pinch.scaleFactor = gtk_widget_get_scale_factor(webView);
        GtkNative* native = gtk_widget_get_native(webView);
        double nx = 0, ny = 0;
        if (native) gtk_native_get_surface_transform(native, &nx, &ny);
        double x = surfaceX - nx, y = surfaceY - ny;
        // A position that cannot be translated into the web view is reported as (-1, -1).
        if (native && !gtk_widget_translate_coordinates(GTK_WIDGET(native), webView, x, y, &x, &y)) {
            x = -1;
            y = -1;
        }
        pinch.x = x;
        pinch.y = y;
    }
};

WorkspaceWindow::Impl* WorkspaceWindow::Impl::schemeTarget = nullptr;

namespace {

using Impl = WorkspaceWindow::Impl;

// Answers every "app" request synchronously from callbacks.schemeRequest, through the static
// target. A failed answer finishes the request with an IO error carrying its message. Otherwise
// the body goes into a memory stream with its length, and the status, content type and headers are
// set from the answer.
void answerSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    Impl* impl = Impl::schemeTarget;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeResponse answer;
    if (impl && impl->callbacks.schemeRequest) {
        // A request without an address is passed on as an empty string.
        answer = impl->callbacks.schemeRequest(uri ? uri : "");
    } else {
        // With no target window, or one without a handler, every request fails.
        answer.kind = SchemeResponse::Kind::failed;
        answer.errorMessage = "No handler";
    }
    if (answer.kind == SchemeResponse::Kind::failed) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, answer.errorMessage.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    // A status of 200 needs no call. 404 gets the reason "Not Found", and any other status gets no
    // reason phrase.
    if (answer.statusCode != 200) {
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.statusCode),
                                              answer.statusCode == 404 ? "Not Found" : nullptr);
    }
    std::string contentType = answer.mimeType;
    // mimeType "text/html" with encoding "utf-8" gives "text/html; charset=utf-8".
    if (answer.textEncoding) contentType += "; charset=" + *answer.textEncoding;
    webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    // Headers are attached only when the answer has some.
    if (!answer.headers.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : answer.headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The local references are released only after the request is finished.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Later windows skip this through the static flag, so the handler stays the one registered first,
// and it reaches the current window through schemeTarget.
void registerAppScheme() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "app", answerSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The scheme is registered as secure and as CORS-enabled on the default context's security
    // manager.
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

void onScriptMessage(WebKitUserContentManager*, JSCValue* value, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->callbacks.scriptMessage) return;
    // Indent 0 gives compact JSON. A missing value, or one that fails to convert, is sent as the
    // text "null".
    char* json = value ? jsc_value_to_json(value, 0) : nullptr;
    std::string text = json ? json : "null";
    g_free(json);
    impl->callbacks.scriptMessage(text, impl->committedUri);
}

// A missing request or address gives an empty uri.
NavigationRequest requestOf(WebKitNavigationAction* action, bool newWindow) {
    NavigationRequest request;
    WebKitURIRequest* uriRequest = webkit_navigation_action_get_request(action);
    const char* uri = uriRequest ? webkit_uri_request_get_uri(uriRequest) : nullptr;
    request.uri = uri ? uri : "";
    request.userGesture = webkit_navigation_action_is_user_gesture(action);
    request.redirect = webkit_navigation_action_is_redirect(action);
    request.newWindow = newWindow;
    return request;
}

// Navigations of every frame come here, main frame or not; a link with a target comes as a new window.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
    // Other decision types, such as responses, return FALSE and are left to WebKit's default.
    auto* impl = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // With no decideNavigation a navigation goes on by WebKit's default. A new window still falls
    // through, so that it is ignored below.
    if (!newWindow && !impl->callbacks.decideNavigation) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // No callback and a navigation: not reached. Callback true and a navigation: used. Callback
    // false: ignored. A new window: always ignored, but the callback still sees the request.
    const bool go = impl->callbacks.decideNavigation &&
                    impl->callbacks.decideNavigation(requestOf(action, newWindow)) && !newWindow;
    if (go) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    // TRUE tells WebKit the decision was made here.
    return TRUE;
}

// `window.open` comes here without a policy decision first. No second web view is made.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    // Returning null means no web view is created. The callback's answer is not used.
    auto* impl = static_cast<Impl*>(data);
    if (impl->callbacks.decideNavigation) impl->callbacks.decideNavigation(requestOf(action, true));
    return nullptr;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        // A view with no address records an empty string.
        impl->committedUri = uri ? uri : "";
        impl->commitLoading = true;
        if (impl->callbacks.navigationCommitted) impl->callbacks.navigationCommitted();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // Also after a load that failed: once committed, its page is the one shown, whole or not. A
        // load that never committed changed nothing.
        if (std::exchange(impl->commitLoading, false) && impl->callbacks.navigationFinished)
            impl->callbacks.navigationFinished();
    }
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Every failure is reported, before or after commit; only a committed one also ends the load
    // below.
    if (impl->callbacks.navigationFailed)
        impl->callbacks.navigationFailed(uri ? uri : "", error && error->message ? error->message : "",
                                         event == WEBKIT_LOAD_COMMITTED);
    // Cut short after it committed: its load has ended (WebKit says so again, as finished).
    if (event == WEBKIT_LOAD_COMMITTED && std::exchange(impl->commitLoading, false) &&
        impl->callbacks.navigationFinished)
        impl->callbacks.navigationFinished();
    // Handled: no error page is loaded in its place (it would replace the page still shown).
    return TRUE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // An end the view asked for itself through the API is not a crash.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (impl->callbacks.webProcessCrashed) impl->callbacks.webProcessCrashed();
}

gboolean onKeyPressed(GtkEventControllerKey* controller, guint keyval, guint keycode, GdkModifierType state,
                      gpointer data) {
    // The whole current event is passed on, because the compose mirror reads more than keyval,
    // keycode and state.
    GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller));
    return static_cast<Impl*>(data)->keyPressed(event, keyval, keycode, state) ? TRUE : FALSE;
}

// Releases go only to the compose mirror, never to monitors, and are never stopped.
void onKeyReleased(GtkEventControllerKey* controller, guint, guint, GdkModifierType, gpointer data) {
    static_cast<Impl*>(data)->composeMirror.offer(
        gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller)));
}

gboolean onLegacyEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
    const auto type = gdk_event_get_event_type(event);
    if (type == GDK_TOUCHPAD_PINCH || type == GDK_TOUCHPAD_SWIPE)
        static_cast<Impl*>(data)->touchpadEvent(event);
    // FALSE lets the web view handle the gesture too.
    return FALSE;
}

gboolean onDrop(GtkDropTarget*, const GValue* value, double, double, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Anything other than a file list is refused.
    if (!G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return FALSE;
    auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
    std::vector<std::string> paths;
    GSList* files = list ? gdk_file_list_get_files(list) : nullptr;
    for (GSList* item = files; item; item = item->next) {
        char* path = g_file_get_path(G_FILE(item->data));
        // Files without a local path are skipped.
        if (path) paths.emplace_back(path);
        g_free(path);
    }
    // The GSList is freed as a container only; the GFile items belong to the GdkFileList.
    g_slist_free(files);
    // A drop with no local paths is refused.
    if (paths.empty()) return FALSE;
    if (impl->callbacks.filesDropped) impl->callbacks.filesDropped(paths);
    return TRUE;
}

// Runs when GTK destroys the window, whoever asks for it. Later method calls see null pointers and
// do nothing, and the destructor does not destroy the window again.
void onWindowDestroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->window = nullptr;
    impl->webView = nullptr;
    impl->contentManager = nullptr;
}

}  // namespace

// Passkey is private, so instances come only from here, owned by a shared_ptr; focusWebViewSoon
// relies on that for weak_from_this.
std::shared_ptr<WorkspaceWindow> WorkspaceWindow::create(void* application, Callbacks callbacks,
                                                         const Options& options) {
    return std::make_shared<WorkspaceWindow>(Passkey{}, application, std::move(callbacks), options);
}

WorkspaceWindow::WorkspaceWindow(Passkey, void* application, Callbacks callbacks, const Options& options)
    : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->callbacks = std::move(callbacks);
    // Without a scheme handler, this window neither registers the scheme nor becomes its target.
    if (impl->callbacks.schemeRequest) {
        registerAppScheme();
        Impl::schemeTarget = impl;
    }

    if (application) {
        impl->window = gtk_application_window_new(GTK_APPLICATION(application));
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(impl->window), TRUE);
    } else {
        impl->window = gtk_window_new();
    }
    gtk_window_set_title(GTK_WINDOW(impl->window), options.title.c_str());
    // With the defaults, the window opens at 1280×800, and the size request on the web view below
    // keeps it from shrinking under that.
    gtk_window_set_default_size(GTK_WINDOW(impl->window), options.minimumWidth, options.minimumHeight);
    g_signal_connect(impl->window, "destroy", G_CALLBACK(onWindowDestroy), impl);

    impl->webView = webkit_web_view_new();
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(impl->webView));
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, TRUE);
    const GdkRGBA background{5 / 255.0f, 6 / 255.0f, 10 / 255.0f, 1.0f};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(impl->webView), &background);
    gtk_widget_set_size_request(impl->webView, options.minimumWidth, options.minimumHeight);
    gtk_widget_set_hexpand(impl->webView, TRUE);
    gtk_widget_set_vexpand(impl->webView, TRUE);

    impl->contentManager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(impl->webView));
    // The "::pelko" detail selects only messages sent to that handler name. The connection is made
    // before the handler is registered, so no message goes unhandled.
    g_signal_connect(impl->contentManager, "script-message-received::pelko", G_CALLBACK(onScriptMessage),
                     impl);
    webkit_user_content_manager_register_script_message_handler(impl->contentManager, "pelko", nullptr);

    g_signal_connect(impl->webView, "load-changed", G_CALLBACK(onLoadChanged), impl);
    g_signal_connect(impl->webView, "load-failed", G_CALLBACK(onLoadFailed), impl);
    g_signal_connect(impl->webView, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), impl);
    g_signal_connect(impl->webView, "decide-policy", G_CALLBACK(onDecidePolicy), impl);
    g_signal_connect(impl->webView, "create", G_CALLBACK(onCreate), impl);

    GtkEventController* keys = gtk_event_controller_key_new();
    // Capture phase on the window: keyPressed sees each key before the focused web view does.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), impl);
    g_signal_connect(keys, "key-released", G_CALLBACK(onKeyReleased), impl);
    gtk_widget_add_controller(impl->window, keys);

    GtkEventController* touchpad = gtk_event_controller_legacy_new();
    // Capture phase on the web view: gestures reach touchpadEvent before the view's own handlers.
    gtk_event_controller_set_propagation_phase(touchpad, GTK_PHASE_CAPTURE);
    g_signal_connect(touchpad, "event", G_CALLBACK(onLegacyEvent), impl);
    gtk_widget_add_controller(impl->webView, touchpad);

    // Accepts only file lists, with the copy action.
    GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    g_signal_connect(drop, "drop", G_CALLBACK(onDrop), impl);
    gtk_widget_add_controller(impl->webView, GTK_EVENT_CONTROLLER(drop));

    gtk_window_set_child(GTK_WINDOW(impl->window), impl->webView);
}

// Clears schemeTarget only if it still names this window. The window and view handlers are
// disconnected before gtk_window_destroy, so onWindowDestroy does not run on an Impl that is about
// to be freed. If the window is already gone, nothing is destroyed.
WorkspaceWindow::~WorkspaceWindow() {
    Impl* impl = impl_.get();
    if (Impl::schemeTarget == impl) Impl::schemeTarget = nullptr;
    if (impl->contentManager) g_signal_handlers_disconnect_by_data(impl->contentManager, impl);
    if (impl->window) {
        g_signal_handlers_disconnect_by_data(impl->window, impl);
        if (impl->webView) g_signal_handlers_disconnect_by_data(impl->webView, impl);
        gtk_window_destroy(GTK_WINDOW(impl->window));
    }
}

void* WorkspaceWindow::window() const {
    return impl_->window;
}

void WorkspaceWindow::present() {
    if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

void WorkspaceWindow::loadHtml(const std::string& html, const std::string& baseUri) {
    if (!impl_->webView) return;
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(impl_->webView), html.c_str(),
                              baseUri.empty() ? nullptr : baseUri.c_str());
}

// Fire and forget: no result or error is read.
void WorkspaceWindow::evaluateScript(const std::string& script) {
    if (!impl_->webView) return;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(impl_->webView), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// `onFinished` is called exactly once: here at once, or from the completion callback below.
void WorkspaceWindow::evaluateScript(const std::string& script, std::function<void(bool ran)> onFinished) {
    if (!impl_->webView) {
        onFinished(true);  // nothing will ever run it: taken
        return;
    }
    // The heap copy travels as user data. The completion lambda takes ownership through unique_ptr
    // and deletes it after the call.
    auto* finished = new std::function<void(bool)>(std::move(onFinished));
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(impl_->webView), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool)>> finished(
                static_cast<std::function<void(bool)>*>(data));
            GError* error = nullptr;
            // The value is not used; only the error decides `ran`. For example, a script that
            // threw gives SCRIPT_FAILED and counts as run.
            if (JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                g_object_unref(value);
            // The page ran it, or ran it and it threw; any other failure means it never ran (its process
            // ended).
            const bool ran = !error || g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR,
                                                       WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED);
            if (error) g_error_free(error);
            (*finished)(ran);
        },
        finished);
}

// The weak pointer makes the queued task do nothing if the window is released first. The root
// check skips focusing a view that is not in a window.
void WorkspaceWindow::focusWebViewSoon() {
    std::weak_ptr<WorkspaceWindow> weak = weak_from_this();
    MainQueue::shared().async([weak] {
        auto self = weak.lock();
        if (!self || !self->impl_->webView) return;
        if (gtk_widget_get_root(self->impl_->webView)) gtk_widget_grab_focus(self->impl_->webView);
    });
}

// New monitors go to the end, so they run after the earlier ones of their kind.
EventMonitoring::Token WorkspaceWindow::addKeyDownMonitor(std::function<bool(const KeyPress&)> handler) {
    Token token = impl_->nextToken++;
    impl_->monitors.push_back({token, Impl::MonitorKind::keyDown, std::move(handler), {}, {}});
    return token;
}

EventMonitoring::Token WorkspaceWindow::addSwipeMonitor(std::function<void(const SwipeEvent&)> handler) {
    Token token = impl_->nextToken++;
    impl_->monitors.push_back({token, Impl::MonitorKind::swipe, {}, std::move(handler), {}});
    return token;
}

EventMonitoring::Token WorkspaceWindow::addPinchMonitor(std::function<void(const PinchEvent&)> handler) {
    Token token = impl_->nextToken++;
    impl_->monitors.push_back({token, Impl::MonitorKind::pinch, {}, {}, std::move(handler)});
    return token;
}

// An unknown token is a no-op. Removing during dispatch is fine, because forEachMonitor iterates a
// copy and rechecks the live list.
void WorkspaceWindow::removeMonitor(Token token) {
    auto& monitors = impl_->monitors;
    monitors.erase(
        std::remove_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.token == token; }),
        monitors.end());
}

}  // namespace pelko
