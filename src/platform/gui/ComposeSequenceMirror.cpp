#include "platform/gui/ComposeSequenceMirror.hpp"

#include <algorithm>
#include <cstdint>

namespace pelko {

namespace {

// A key comes back within a few keys of being typed: the page answers each key before the next one
// reaches it, and an input method answers in order too. An event older than that is still known by its
// time.
constexpr std::size_t offeredKept = 256;

}  // namespace

ComposeSequenceMirror::ComposeSequenceMirror() : context_(gtk_im_context_simple_new()) {}

ComposeSequenceMirror::~ComposeSequenceMirror() {
    for (GdkEvent* event : offered_) gdk_event_unref(event);
    g_object_unref(context_);
}

bool ComposeSequenceMirror::pending() const {
    // GTK's simple input method shows every unfinished sequence as preedit text.
    char* text = nullptr;
    gtk_im_context_get_preedit_string(context_, &text, nullptr, nullptr);
    const bool composing = text && *text;
    g_free(text);
    return composing;
}

bool ComposeSequenceMirror::offeredBefore(GdkEvent* event) const {
    if (!event) return false;
    if (std::find(offered_.begin(), offered_.end(), event) != offered_.end()) return true;
    // Events arrive in the order of their times (milliseconds that wrap around after 49 days).
    return !offered_.empty() && static_cast<std::int32_t>(gdk_event_get_time(event) - newest_) < 0;
}

bool ComposeSequenceMirror::offer(GdkEvent* event) {
    if (!event) return true;
    if (offeredBefore(event)) return true;
    newest_ = gdk_event_get_time(event);
    offered_.push_back(gdk_event_ref(event));
    if (offered_.size() > offeredKept) {
        gdk_event_unref(offered_.front());
        offered_.pop_front();
    }
    const bool before = pending();
    gtk_im_context_filter_keypress(context_, event);
    return before || pending();
}

}  // namespace pelko
