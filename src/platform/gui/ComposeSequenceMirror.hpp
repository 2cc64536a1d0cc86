#pragma once
// ComposeSequenceMirror: follows the dead-key and Compose sequences in the keys a window receives, read
// the way GTK's own input method reads them, so that a key is known to start, continue or end such a
// sequence before the web view's input method sees it. The web view's input method may be another one
// (IBus composes dead keys too, but answers later, over D-Bus); the mirror answers at once.
//
// Every key event of the window, pressed or released, is offered once, in the order received. An event
// offered a second time (the web view hands a key the page left unhandled back to the window, and an
// input method hands back a key it did not use) is not read again and counts as taken by the input
// method: it has already gone its way once. Such an event is known by its address while the mirror
// holds it, and by a time older than the newest event's after that.
//
// Main thread only. Where the mirror and the real input method disagree (the user clicked into the
// page while a sequence was pending), the mirror errs towards the input method: it may call a key part
// of a sequence that is not, never the other way round.
#include <gtk/gtk.h>

#include <deque>

namespace pelko {

class ComposeSequenceMirror {
  public:
    ComposeSequenceMirror();
    ~ComposeSequenceMirror();
    ComposeSequenceMirror(const ComposeSequenceMirror&) = delete;
    ComposeSequenceMirror& operator=(const ComposeSequenceMirror&) = delete;

    // True when the input method may use this key: a sequence is pending before or after it, or the
    // event has been offered before. A null event (none is being delivered) counts as used.
    bool offer(GdkEvent* event);
    // True when `event` was offered before: it comes back from the web view or the input method.
    bool offeredBefore(GdkEvent* event) const;
    // A sequence is pending: the next key offered continues or ends it.
    bool pending() const;

  private:
    GtkIMContext* context_;
    // The last events offered, held so that their addresses stay theirs.
    std::deque<GdkEvent*> offered_;
    guint32 newest_ = 0;  // the time of the last event offered
};

}  // namespace pelko
