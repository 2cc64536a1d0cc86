#pragma once
// ScriptDelivery: ordered delivery of event scripts to the web view. While no web view is attached,
// from the moment the page shown goes away (another page committed in its place, or its web content
// process ended) until the next page finishes loading, scripts are held in order, without limit, and
// run in that order when it has. A navigation that never commits leaves the page shown ready. Main
// thread only. Holds the web view weakly. A script delivered with `onEvaluated` reports once when the
// page has run it (or when this delivery goes away still holding it), so a producer can pace itself by
// the page; such a script that the page was given but had not run when its process ended is held again
// for the next page. A reserved place holds every later script behind it until it is filled or
// released, so scripts made elsewhere (off the main thread) keep the order of their request.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ScriptEvaluating.hpp"

namespace pelko {

class ScriptDelivery {
  public:
    // The longest script made for the web view, with room to spare: WebKit takes at most 2^31 - 1
    // bytes of script, whatever its characters, and aborts the whole process on a longer one. The
    // bridge's events are encoded within it (BridgeContext::dispatchEvent); terminal output and the
    // keyring's events are bounded far below it.
    static constexpr std::size_t maxScriptBytes = std::size_t{1920} << 20;

    ScriptDelivery() = default;
    ~ScriptDelivery();
    ScriptDelivery(const ScriptDelivery&) = delete;
    ScriptDelivery& operator=(const ScriptDelivery&) = delete;

    // A web view other than the current one (or the first) is not ready until its navigation ends.
    void attach(const std::shared_ptr<ScriptEvaluating>& webView);
    // How the page shown went away.
    enum class PageEnd {
        replaced,             // another page committed in its place: what it was given ran there or is gone
        processEnded,         // its web content process ended and the page is loaded anew: what it had
                              // not run is held again for that page
        processEndedForGood,  // its process ended and no page will be loaded: whatever is owed, or sent
                              // until a page loads after all, is dropped and counts as taken
    };
    // Not ready until the next page finishes loading. When a page that had finished loading went away
    // and another is coming, `sendAhead` runs: what it sends is held ahead of everything still owed (so
    // a page loaded anew learns the state before the news), and the call answers true.
    bool pageEnded(PageEnd end, const std::function<void()>& sendAhead);
    // Ready; runs the held scripts in order and says how many there were.
    std::size_t navigationFinished();
    bool isReady() const;
    // Navigations that finished in the web view attached now.
    std::size_t finishedNavigations() const { return finishedNavigations_; }
    // Runs the script now when ready, else holds it.
    void deliver(std::string script);
    void deliver(std::string script, std::function<void()> onEvaluated);
    // A place in the order for scripts still being made; `fill` puts them there and lets the scripts
    // held behind it go on. `release` gives the place up, letting them go on without it; scripts
    // filled into a released place are delivered as if sent then.
    using Place = std::uint64_t;
    Place reserve();
    void fill(Place place, std::vector<std::string> scripts);
    void release(Place place);

  private:
    struct Held {
        std::string script;
        std::function<void()> onEvaluated;  // may be empty
        Place place = 0;                    // a reserved place not yet filled, else 0
        bool lost = false;                  // given, and the page said it never ran it
    };
    // Scripts with `onEvaluated` that the page was given and has not yet said it ran, by the order
    // they were given in. Shared with their completions, which find them gone once they were held
    // again or reported.
    using Unrun = std::map<std::uint64_t, Held>;
    void evaluate(ScriptEvaluating& webView, Held held);
    static void evaluated(Unrun& unrun, std::uint64_t given, bool ran);
    // Every script given and not yet said run reports as taken.
    void reportUnrun();
    void flush();

    std::weak_ptr<ScriptEvaluating> webView_;
    bool hasWebView_ = false;
    bool isReady_ = false;
    bool noPageComing_ = false;
    std::size_t finishedNavigations_ = 0;
    std::deque<Held> pendingScripts_;
    Place lastPlace_ = 0;
    std::shared_ptr<Unrun> unrun_ = std::make_shared<Unrun>();
    std::uint64_t lastGiven_ = 0;
};

}  // namespace pelko
