#pragma once
// HeldFolder: a private folder of one run (mode 0700, a fresh "<prefix>.XXXXXX" in a parent folder),
// held by an exclusive `flock` on the folder itself for as long as the object lives, and removed with
// the files put in it when the object goes. The kernel drops the lock when the process ends, however it
// ends, so a folder a crash left behind is one nobody holds: `sweep` removes exactly those, so a start
// never touches the folder of a run still living, in this process or another.
//
// Only the folder's own files are removed, never a folder inside it and never through a link; `sweep`
// looks only at folders of this user named by the prefix, opened without following a link. On a file
// system without locks a folder is used unheld, and no sweep can take it either. Any thread; not
// copyable. Blocks on nothing.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/UniqueFd.hpp"

namespace pelko {

class HeldFolder {
  public:
    // A new folder in `parent` (which must be absolute), held; nullopt where none can be made.
    static std::optional<HeldFolder> make(const std::filesystem::path& parent, std::string_view prefix);
    // Removes the folders "<prefix>.XXXXXX" of this user that no living run holds, in each of `parents`
    // (absolute ones only), each read once however often it is named ($TMPDIR is mostly /tmp).
    static void sweep(std::span<const std::filesystem::path> parents, std::string_view prefix);

    HeldFolder(HeldFolder&& other) noexcept = default;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    // The folder, open: what is made in it is made beneath this descriptor.
    int fd() const { return fd_.get(); }

  private:
    HeldFolder(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    void remove();

    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace pelko
