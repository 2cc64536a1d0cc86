#pragma once
// Whatever a test's outcome, nothing it mounted stays mounted: a FUSE mount is unmounted with
// fusermount3, anything else (or a FUSE mount that refuses) is detached.
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "support/TestSupport.hpp"

namespace pelko::test {

class MountGuard {
  public:
    explicit MountGuard(std::filesystem::path point) : point_(std::move(point)) {}
    ~MountGuard() {
        if (!mounted) return;
        if (!commandOutput("fusermount3 -u -- '" + point_.string() + "' 2>/dev/null"))
            umount2(point_.c_str(), MNT_DETACH);
    }
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;
    // Mounts `source` here with bindfs and `options`, open to every user; false when it could not.
    bool bindfs(const std::filesystem::path& source, const std::string& options) {
        mounted = commandOutput("bindfs " + options + " -o allow_other '" + source.string() + "' '" +
                                point_.string() + "' 2>/dev/null")
                      .has_value();
        return mounted;
    }
    bool mounted = false;

  private:
    std::filesystem::path point_;
};

}  // namespace pelko::test
