#pragma once
// SaidOnce: which names a journal line has been said for, so that each is said once until it is put
// right (`end`), and a name said again only after that. Bounded: past `bound` names, further ones go
// unsaid rather than growing the set with every session's file. Callable from any thread; made once
// and never destroyed, since a logger's queue may outlive statics.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

namespace pelko {

class SaidOnce {
  public:
    static constexpr std::size_t bound = 64;

    // True when `name` was not said since it was last put right, and is now counted as said.
    bool begin(const std::string& name) {
        std::lock_guard lock(mutex_);
        if (names_.size() >= bound || !names_.insert(name).second) return false;
        count_ = names_.size();
        return true;
    }
    void end(const std::string& name) {
        if (count_.load() == 0) return;
        std::lock_guard lock(mutex_);
        names_.erase(name);
        count_ = names_.size();
    }

  private:
    std::mutex mutex_;
    std::set<std::string> names_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace pelko
