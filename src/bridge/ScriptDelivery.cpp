#include "bridge/ScriptDelivery.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace pelko {

ScriptDelivery::~ScriptDelivery() {
    reportUnrun();
    for (auto& held : pendingScripts_) {
        if (held.onEvaluated) held.onEvaluated();
    }
}

void ScriptDelivery::attach(const std::shared_ptr<ScriptEvaluating>& webView) {
    if (hasWebView_ && webView_.lock() == webView) return;
    webView_ = webView;
    hasWebView_ = true;
    isReady_ = false;
    finishedNavigations_ = 0;
}

bool ScriptDelivery::pageEnded(PageEnd end, const std::function<void()>& sendAhead) {
    // Ready only while a page that finished loading is shown.
    const bool pageShown = std::exchange(isReady_, false);
    noPageComing_ = end == PageEnd::processEndedForGood;
    if (noPageComing_) {
        reportUnrun();
        flush();
        return false;
    }
    if (end == PageEnd::processEnded && !unrun_->empty()) {
        // Given before anything still held, so they go first, in the order they were given.
        std::deque<Held> again;
        for (auto& [given, held] : *unrun_) again.push_back(std::move(held));
        unrun_->clear();
        pendingScripts_.insert(pendingScripts_.begin(), std::make_move_iterator(again.begin()),
                               std::make_move_iterator(again.end()));
    }
    if (!pageShown) return false;
    // What `sendAhead` sends is held behind the scripts owed, then turned ahead of them. Places are
    // filled and released only on later turns of the main queue, so the owed ones stay as counted.
    const auto owed = static_cast<std::ptrdiff_t>(pendingScripts_.size());
    if (sendAhead) sendAhead();
    std::rotate(pendingScripts_.begin(), pendingScripts_.begin() + owed, pendingScripts_.end());
    return true;
}

std::size_t ScriptDelivery::navigationFinished() {
    isReady_ = true;
    noPageComing_ = false;
    ++finishedNavigations_;
    std::size_t held = pendingScripts_.size();
    flush();
    return held;
}

ScriptDelivery::Place ScriptDelivery::reserve() {
    pendingScripts_.push_back({{}, nullptr, ++lastPlace_});
    return lastPlace_;
}

void ScriptDelivery::fill(Place place, std::vector<std::string> scripts) {
    auto it = std::find_if(pendingScripts_.begin(), pendingScripts_.end(),
                           [place](const Held& held) { return held.place == place; });
    if (it == pendingScripts_.end()) {
        for (auto& script : scripts) deliver(std::move(script));
        return;
    }
    it = pendingScripts_.erase(it);
    for (auto& script : scripts) it = std::next(pendingScripts_.insert(it, {std::move(script), nullptr, 0}));
    flush();
}

void ScriptDelivery::release(Place place) {
    auto it = std::find_if(pendingScripts_.begin(), pendingScripts_.end(),
                           [place](const Held& held) { return held.place == place; });
    if (it == pendingScripts_.end()) return;
    pendingScripts_.erase(it);
    flush();
}

// Runs held scripts in order up to the first place not yet filled; with no page coming, drops them.
void ScriptDelivery::flush() {
    if (noPageComing_) {
        while (!pendingScripts_.empty() && pendingScripts_.front().place == 0) {
            Held held = std::move(pendingScripts_.front());
            pendingScripts_.pop_front();
            if (held.onEvaluated) held.onEvaluated();
        }
        return;
    }
    auto webView = webView_.lock();
    if (!webView || !isReady_) return;
    while (!pendingScripts_.empty() && pendingScripts_.front().place == 0) {
        Held held = std::move(pendingScripts_.front());
        pendingScripts_.pop_front();
        evaluate(*webView, std::move(held));
    }
}

bool ScriptDelivery::isReady() const {
    return isReady_;
}

void ScriptDelivery::deliver(std::string script) {
    deliver(std::move(script), nullptr);
}

void ScriptDelivery::deliver(std::string script, std::function<void()> onEvaluated) {
    auto webView = webView_.lock();
    if (webView && isReady_ && pendingScripts_.empty()) {
        evaluate(*webView, {std::move(script), std::move(onEvaluated)});
        return;
    }
    pendingScripts_.push_back({std::move(script), std::move(onEvaluated)});
    if (noPageComing_) flush();
}

// A script that reports is kept until the page says it ran it: a page whose process ends before then
// never did, and the page loaded anew gets it. WebKit may say that a script never ran before it reports
// the process's end, so one said lost is kept for that too. Others are given and forgotten; what they
// told, the page loaded anew learns from the state it is sent.
void ScriptDelivery::evaluate(ScriptEvaluating& webView, Held held) {
    if (!held.onEvaluated) {
        webView.evaluateScript(held.script);
        return;
    }
    const std::uint64_t given = ++lastGiven_;
    const Held& kept = (*unrun_)[given] = std::move(held);
    webView.evaluateScriptAndNotify(kept.script, [unrun = std::weak_ptr<Unrun>(unrun_), given](bool ran) {
        if (auto scripts = unrun.lock()) evaluated(*scripts, given, ran);
    });
}

// Their completions still to come find nothing: each script reports here, once.
void ScriptDelivery::reportUnrun() {
    auto unrun = std::move(*unrun_);
    unrun_->clear();
    for (auto& [given, held] : unrun) held.onEvaluated();
}

// Found gone when it was held again or reported already.
void ScriptDelivery::evaluated(Unrun& unrun, std::uint64_t given, bool ran) {
    auto found = unrun.find(given);
    if (found == unrun.end()) return;
    if (!ran) {
        found->second.lost = true;
        return;
    }
    // A page that ran this one was alive when it was given the ones before it: those it lost failed
    // in it, and count as taken. Those given later wait for what becomes of the page.
    std::vector<std::function<void()>> taken;
    for (auto it = unrun.begin(); it != unrun.end() && it->first <= given;) {
        if (it->first == given || it->second.lost) {
            taken.push_back(std::move(it->second.onEvaluated));
            it = unrun.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& onEvaluated : taken) onEvaluated();
}

}  // namespace pelko
