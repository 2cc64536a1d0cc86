#pragma once
// Runs part of a test in a forked child without root's rights, as nobody when the test runs as root.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.hpp"

namespace pelko::test {

inline constexpr uid_t kNobody = 65534;

// What a child without the rights to pass permission bits said, or why it could not run.
struct UnprivilegedRun {
    std::optional<std::string> output;
    std::string skipReason;
};

// Runs `body` in a forked child that works in `folder` (handed to it) without root's rights: as nobody
// in the supplementary `groups` when the test runs as root. `body`'s text comes back through a pipe;
// the child ends within a minute.
inline UnprivilegedRun runWithoutRootRights(const std::filesystem::path& folder,
                                            const std::function<std::string()>& body,
                                            const std::vector<gid_t>& groups = {}) {
    const bool root = geteuid() == 0;
    if (root && chown(folder.c_str(), kNobody, kNobody) != 0) return {std::nullopt, "cannot chown to nobody"};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {std::nullopt, "no pipe"};
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    const pid_t child = fork();
    if (child < 0) return {std::nullopt, "no fork"};
    if (child == 0) {
        auto say = [&](const std::string& text) {
            std::string_view rest = text;
            while (!rest.empty()) {
                const ssize_t count = write(writer.get(), rest.data(), rest.size());
                if (count <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(count));
            }
            _exit(0);
        };
        alarm(60);
        // Entered before the rights go: the folders above it are root's and may be closed to nobody.
        if (chdir(folder.c_str()) != 0) say("skip:cannot enter the folder");
        if (root &&
            (setgroups(groups.size(), groups.data()) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            say("skip:cannot drop root's rights");
        umask(022);
        // A capability kept past the drop would let this user write anything.
        UniqueFd(open("probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
        const UniqueFd probe(open("probe", O_WRONLY | O_CLOEXEC));
        const bool bound = !probe.valid() && errno == EACCES;
        unlink("probe");
        if (!bound) say("skip:this user may write read-only files");
        // Nothing may escape into the test runner this copy of the process carries.
        try {
            say(body());
        } catch (...) {
            _exit(1);
        }
    }
    writer.reset();
    // The child's alarm bounds this read: the pipe ends when the child does.
    std::string output;
    char buffer[4096];
    for (ssize_t count; (count = read(reader.get(), buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno != EINTR) break;
        if (count > 0) output.append(buffer, static_cast<std::size_t>(count));
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    if (output.starts_with("skip:")) return {std::nullopt, output.substr(5)};
    return {output, {}};
}

}  // namespace pelko::test
