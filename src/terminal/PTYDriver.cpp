/*
 * Starts a shell on a new pseudo-terminal and sends signals to it. `spawn` opens the master and
 * slave pair, builds the child's environment through `childEnvironment` and its argument list, and
 * launches the shell with posix_spawn in a new session whose standard streams are the slave. It
 * returns the watched process and the master handle. A failed step throws PTYDriverError, and the
 * guards close descriptors and free spawn records on the way out.
 */
#include "terminal/PTYDriver.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace pelko {

namespace {

using Code = PTYDriverError::Code;

// Sizes outside 0…65535 are pinned to the nearest end. For example, -5 gives 0 and 70000 gives
// 65535.
std::uint16_t clampSize(std::int64_t value) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
}

// Closes what it holds unless released.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Each destroy call runs only after its matching init has succeeded, so a throw part-way through
// setup frees only what exists.
struct SpawnResources {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool hasActions = false;
    bool hasAttributes = false;
    ~SpawnResources() {
        if (hasActions) posix_spawn_file_actions_destroy(&actions);
        if (hasAttributes) posix_spawnattr_destroy(&attributes);
    }
};

// The posix_spawn functions return an error number rather than setting errno, so that number
// travels in the error.
void check(int result) {
    if (result != 0) throw PTYDriverError(Code::spawnFailed, result);
}

}  // namespace

PTYDriver::PTYDriver(Environment baseEnvironment) : baseEnvironment_(std::move(baseEnvironment)) {}

// The base environment comes first. Overrides replace its values, and the terminal defaults and
// markers are set after both.
Environment::Map PTYDriver::childEnvironment(const std::map<std::string, std::string>& overrides) const {
    Environment::Map result = baseEnvironment_.all();
    for (const auto& [name, value] : overrides) {
        // An empty override only adds a name the base lacks; it leaves an existing value as it is.
        // For example, an override of ZDOTDIR="" over ZDOTDIR=/x keeps /x.
        if (value.empty() && result.count(name)) continue;
        result[name] = value;
    }
    // try_emplace sets TERM and COLORTERM only where neither the base nor an override named them.
    result.try_emplace("TERM", "xterm-256color");
    result.try_emplace("COLORTERM", "truecolor");
    // Without any locale the shell would count bytes, not characters; a locale the user named stays.
    auto names = [&result](const char* name) {
        auto it = result.find(name);
        return it != result.end() && !it->second.empty();
    };
    if (!names("LANG") && !names("LC_ALL") && !names("LC_CTYPE")) result["LANG"] = "C.UTF-8";
    result["PELKO_TERMINAL"] = "1";
    // The zsh bootstrap marks the shell it restored; the mark belongs to that shell, never to the
    // sessions of a Pelko started from inside it.
    result.erase("PELKO_ZDOTDIR_RESTORED");
    return result;
}

PTYProcess PTYDriver::spawn(const std::string& shell, const std::vector<std::string>& arguments,
                            const std::filesystem::path& workingDirectory,
                            const std::map<std::string, std::string>& environment, std::int64_t cols,
                            std::int64_t rows) const {
    winsize size{};
    size.ws_col = clampSize(cols);
    size.ws_row = clampSize(rows);

    FdGuard master;
    FdGuard slave;
    // A null attribute record gives the kernel's sane defaults for a new pseudo-terminal.
    if (openpty(&master.fd, &slave.fd, nullptr, nullptr, &size) != 0) {
        throw PTYDriverError(Code::openPTYFailed, errno);
    }
    // The descriptors are marked close-on-exec so that no program started with exec keeps them
    // open. The child gets the slave by opening its path instead.
    fcntl(master.fd, F_SETFD, FD_CLOEXEC);
    fcntl(slave.fd, F_SETFD, FD_CLOEXEC);
    termios attributes{};
    if (tcgetattr(slave.fd, &attributes) == 0) {
        // IUTF8 lets the kernel's line editing erase a whole UTF-8 character rather than a single
        // byte.
        attributes.c_iflag |= IUTF8;
        tcsetattr(slave.fd, TCSANOW, &attributes);
    }

    char pathBuffer[128];
    if (ptsname_r(master.fd, pathBuffer, sizeof pathBuffer) != 0)
        throw PTYDriverError(Code::missingSlavePath);
    std::string slavePath(pathBuffer);

    // The master is made non-blocking, so a read or write with nothing to do fails with EAGAIN
    // instead of waiting.
    int flags = fcntl(master.fd, F_GETFL);
    if (flags < 0 || fcntl(master.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw PTYDriverError(Code::nonBlockingSetupFailed, errno);
    }

    Environment::Map childEnv = childEnvironment(environment);
    std::vector<std::string> envStrings;
    envStrings.reserve(childEnv.size());
    for (const auto& [name, value] : childEnv) {
        envStrings.push_back(std::string(name).append("=").append(value));
    }
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    // envp and argv point into envStrings and argStrings, which are complete before the pointers
    // are taken and live until posix_spawn returns.
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings;
    argStrings.push_back(shell);
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    for (auto& entry : argStrings) argv.push_back(entry.data());
    argv.push_back(nullptr);

    SpawnResources spawn;
    check(posix_spawn_file_actions_init(&spawn.actions));
    spawn.hasActions = true;
    // After setsid the child opens the slave by name without O_NOCTTY: it becomes the controlling
    // terminal of the new session.
    check(posix_spawn_file_actions_addopen(&spawn.actions, 0, slavePath.c_str(), O_RDWR, 0));
    check(posix_spawn_file_actions_adddup2(&spawn.actions, 0, 1));
    check(posix_spawn_file_actions_adddup2(&spawn.actions, 0, 2));
    check(posix_spawn_file_actions_addchdir_np(&spawn.actions, workingDirectory.c_str()));
    check(posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3));

    check(posix_spawnattr_init(&spawn.attributes));
    spawn.hasAttributes = true;
    // The child starts with no signal blocked, whatever this thread blocks.
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    check(posix_spawnattr_setsigmask(&spawn.attributes, &emptyMask));
    sigset_t defaults;
    sigemptyset(&defaults);
    // These signals start at their default action in the child, so an ignored disposition in this
    // process is not inherited by the shell.
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH,
                    SIGALRM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    check(posix_spawnattr_setsigdefault(&spawn.attributes, &defaults));
    // POSIX_SPAWN_SETSID runs the child in a new session with no controlling terminal, which the
    // open of the slave above then supplies.
    check(posix_spawnattr_setflags(&spawn.attributes,
                                   POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    pid_t pid = 0;
    check(posix_spawn(&pid, shell.c_str(), &spawn.actions, &spawn.attributes, argv.data(), envp.data()));
    // The child has its own descriptor for the slave now; ours would hide the end of its output.
    ::close(slave.release());
    return PTYProcess{TerminalProcess::watch(pid), std::make_shared<TerminalMasterHandle>(master.release())};
}

// Interrupt, quit and suspend go through the terminal to its foreground process group. Other
// signals, or these when that is not possible, go to the process's group.
void PTYDriver::sendSignal(const TerminalProcess& process, int masterFd, int signal) {
    bool terminalSignal = signal == SIGINT || signal == SIGQUIT || signal == SIGTSTP;
    // TIOCSIG is tried only when the terminal reports a foreground group. If the ioctl fails,
    // control falls through to the group signal, and a non-zero error from that throws.
    if (terminalSignal && masterFd >= 0 && tcgetpgrp(masterFd) > 0 && ioctl(masterFd, TIOCSIG, signal) == 0)
        return;
    if (int error = process.sendGroupSignal(signal); error != 0)
        throw PTYDriverError(Code::signalFailed, error);
}

}  // namespace pelko
