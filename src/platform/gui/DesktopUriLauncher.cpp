/*
 * Opens an address with the desktop's default handler without waiting: through GtkUriLauncher from
 * GTK 4.10, through gtk_show_uri_full before it. The window is the one the owner's callback gives
 * at that moment. Each launch carries its address and its logged form on the heap to the
 * completion callback, which logs a failure and frees it.
 */
#include "platform/gui/DesktopUriLauncher.hpp"

#include <gtk/gtk.h>

#include "platform/SystemLogger.hpp"

namespace pelko {
namespace {

struct Launch {
    std::string uri;
    std::string loggedAs;
};

void reportFailure(Launch& launch, GError* error) {
    static const SystemLogger log("app.pelko.webview", "navigation");
    std::string reason = error && error->message ? error->message : "unknown error";
    // The handler's error may quote the address it was given.
    for (std::size_t at; !launch.uri.empty() && (at = reason.find(launch.uri)) != std::string::npos;)
        reason.replace(at, launch.uri.size(), launch.loggedAs);
    log.error("The default handler could not open " + launch.loggedAs + ": " + reason);
}

void launched(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the Launch allocated in launch, freeing it whether or not the handler succeeded.
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    GError* error = nullptr;
#if GTK_CHECK_VERSION(4, 10, 0)
    const gboolean done = gtk_uri_launcher_launch_finish(GTK_URI_LAUNCHER(source), result, &error);
#else
    const gboolean done = gtk_show_uri_full_finish(GTK_WINDOW(source), result, &error);
#endif
    if (!done) reportFailure(*launch, error);
    if (error) g_error_free(error);
}

}  // namespace

DesktopUriLauncher::DesktopUriLauncher(ParentWindow parent, AddressForLog loggedAs)
    : parent_(std::move(parent)), loggedAs_(std::move(loggedAs)) {}

void DesktopUriLauncher::launch(const std::string& uri) {
    void* parent = parent_ ? parent_() : nullptr;
    GtkWindow* window = parent ? GTK_WINDOW(parent) : nullptr;
    // Without a loggedAs callback, failures name the address only as "an address".
    auto* launch = new Launch{uri, loggedAs_ ? loggedAs_(uri) : std::string("an address")};
#if GTK_CHECK_VERSION(4, 10, 0)
    GtkUriLauncher* launcher = gtk_uri_launcher_new(uri.c_str());
    gtk_uri_launcher_launch(launcher, window, nullptr, launched, launch);
    g_object_unref(launcher);  // the launch holds its own reference
#else
    gtk_show_uri_full(window, uri.c_str(), GDK_CURRENT_TIME, nullptr, launched, launch);
#endif
}

}  // namespace pelko
