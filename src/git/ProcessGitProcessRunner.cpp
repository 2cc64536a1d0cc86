#include "git/ProcessGitProcessRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "platform/CutText.hpp"
#include "platform/HeldFolder.hpp"
#include "platform/Json.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/XdgFolders.hpp"

namespace pelko {

namespace {

constexpr const char* envPath = "/usr/bin/env";

// The name of every folder that holds a run's trace socket, before its unique part.
constexpr const char* traceFolderPrefix = "pelko-git-trace";

struct Pipe {
    UniqueFd read;
    UniqueFd write;

    int open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return errno;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return 0;
    }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool hasActions = false;
    bool hasAttributes = false;

    ~SpawnSetup() {
        if (hasActions) posix_spawn_file_actions_destroy(&actions);
        if (hasAttributes) posix_spawnattr_destroy(&attributes);
    }
};

GitProcessExecutionResult launchFailure(int error) {
    GitProcessExecutionResult result;
    result.status = -1;
    result.stderr = std::strerror(error);
    return result;
}

// Returns 0 or the errno of the first step that failed.
// The child leads a session of its own, and so the group of its own that a limit or a stop ends with
// whatever it started. Being outside every terminal's job control, a hook that reads /dev/tty is told it
// has no terminal instead of being stopped for good as a background group of the one we were started
// from. No descriptor but the three standard ones is inherited.
int prepare(SpawnSetup& setup, const std::filesystem::path& directory, int inFd, int outFd, int errFd) {
    int error = posix_spawn_file_actions_init(&setup.actions);
    if (error != 0) return error;
    setup.hasActions = true;
    if ((error = inFd >= 0
                     ? posix_spawn_file_actions_adddup2(&setup.actions, inFd, 0)
                     : posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
        (error = posix_spawn_file_actions_adddup2(&setup.actions, outFd, 1)) != 0 ||
        (error = posix_spawn_file_actions_adddup2(&setup.actions, errFd, 2)) != 0 ||
        (error = posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str())) != 0 ||
        (error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) {
        return error;
    }
    if ((error = posix_spawnattr_init(&setup.attributes)) != 0) return error;
    setup.hasAttributes = true;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
    if ((error = posix_spawnattr_setsigmask(&setup.attributes, &empty)) != 0 ||
        (error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults)) != 0 ||
        (error = posix_spawnattr_setflags(&setup.attributes, flags)) != 0) {
        return error;
    }
    return 0;
}

using Clock = std::chrono::steady_clock;

// Trace events read before the outputs are looked at again.
constexpr int eventsPerTurn = 64;

enum class LimitMet { none, silence, overall, stdoutSize, readerDone, stopped };

// Standard error as it is kept: its first and last `keptStderrEnd` bytes and the count of all of it,
// in the same memory however much the child writes.
class StderrEnds {
  public:
    void append(const char* data, std::size_t size) {
        total_ += size;
        std::size_t toHead = std::min(size, held - head_.size());
        head_.append(data, toHead);
        data += toHead;
        size -= toHead;
        if (size >= held) {
            tail_.assign(data + size - held, held);
        } else {
            tail_.append(data, size);
            // Trimmed in batches, so a byte is moved at most once.
            if (tail_.size() > 2 * held) tail_.erase(0, tail_.size() - held);
        }
    }

    // All of it when it fits; else the head, a line with the note and the tail, each cut between
    // characters.
    std::string text() const {
        if (total_ <= 2 * held) return head_ + tail_;
        std::string text(CutText::head(head_, shown));
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += CutText::note(total_) + "\n";
        text += CutText::tail(tail_, shown);
        return text;
    }

  private:
    static constexpr std::size_t shown = ProcessGitProcessRunner::keptStderrEnd;
    // One byte more than shown at each end tells whether a cut there splits a character.
    static constexpr std::size_t held = shown + 1;

    std::string head_;
    std::string tail_;
    std::uint64_t total_ = 0;
};

// Where git sends its trace2 events for one run (`GIT_TRACE2_EVENT=af_unix:dgram:<path>`): a datagram
// socket of ours, bound in a fresh folder of ours (mode 0700, held while the run lives), so each event
// comes whole, one datagram, and the child is handed no descriptor for it (git connects by the name).
// Every git below the one started (a hook's own git commands) sends its events here too, never to a
// descriptor of the hook's. The socket and its folder are removed when the run ends, and the next start
// removes those of a run whose process was killed; a git still running then (a hook's job left in the
// background) finds no socket, and git drops its events without a word.
class TraceSocket {
  public:
    TraceSocket() = default;
    TraceSocket(const TraceSocket&) = delete;
    TraceSocket& operator=(const TraceSocket&) = delete;
    ~TraceSocket() { close(); }

    // In the private runtime folder ($XDG_RUNTIME_DIR), else the temporary one, else /tmp: the first
    // where a folder can be made and the socket's name fits. False where none can.
    bool open(const std::map<std::string, std::string>& environment) {
        for (const std::filesystem::path& parent : parents(environment)) {
            if (parent.empty() || !parent.is_absolute()) continue;
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::size_t length =
                (parent / traceFolderPrefix).string().size() + std::strlen(".XXXXXX/events");
            if (length >= sizeof address.sun_path) continue;
            folder_ = HeldFolder::make(parent, traceFolderPrefix);
            if (!folder_) continue;
            path_ = (folder_->path() / "events").string();
            std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
            fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (fd_.valid() &&
                ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                return true;
            }
            close();
        }
        return false;
    }

    // Where `open` may make its folder, in its order.
    static std::array<std::filesystem::path, 3> parents(
        const std::map<std::string, std::string>& environment) {
        auto folders = XdgFolders::from(Environment(environment));
        return {folders.runtimeDir, folders.tempDir, std::filesystem::path("/tmp")};
    }

    int fd() const { return fd_.get(); }
    // The value of GIT_TRACE2_EVENT that sends git's events here.
    std::string target() const { return "af_unix:dgram:" + path_; }

    void close() {
        fd_.reset();
        folder_.reset();
        path_.clear();
    }

  private:
    UniqueFd fd_;
    std::optional<HeldFolder> folder_;
    std::string path_;
};

// Whether git runs one of the user's hooks, from git's own trace2 events: a hook starts with a
// "child_start" of class "hook" and ends with the "child_exit" of the same process and child id. A git
// run by a hook names itself by its parent's session id, a slash and its own; its hooks count alike.
// A git below that ends without reporting its hooks' ends (killed while one ran) is forgotten, with
// whatever it ran, when its parent's hook ends, or when git reports its own end or signal.
class HookWatch {
  public:
    // One event, one datagram as git sent it.
    void take(std::string_view datagram) {
        auto event = json::parse(datagram);
        if (!event || !event->is_object()) return;
        auto name = json::stringValue((*event)["event"]);
        auto sid = json::stringValue((*event)["sid"]);
        if (!name || !sid) return;
        if (*name == "exit" || *name == "atexit" || *name == "signal") {
            forget(*sid, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
            forgetBelow(*sid);
            return;
        }
        auto child = json::integerValue((*event)["child_id"]);
        if (!child) return;
        if (*name == "child_start" && json::stringValue((*event)["child_class"]) == "hook") {
            if (running_.size() < mostRunning) running_.emplace(std::move(*sid), *child);
        } else if (*name == "child_exit" && running_.erase({*sid, *child}) > 0) {
            forgetBelow(*sid);
        }
    }
    bool running() const { return !running_.empty(); }

  private:
    // More hooks than git ever runs at once; starts past it are not remembered.
    static constexpr std::size_t mostRunning = 1024;

    void forget(const std::string& sid, std::int64_t first, std::int64_t last) {
        running_.erase(running_.lower_bound({sid, first}), running_.upper_bound({sid, last}));
    }
    // Every hook of the gits run below `sid`.
    void forgetBelow(const std::string& sid) {
        const std::string prefix = sid + "/";
        auto it = running_.lower_bound({prefix, std::numeric_limits<std::int64_t>::min()});
        while (it != running_.end() && it->first.starts_with(prefix)) it = running_.erase(it);
    }

    std::set<std::pair<std::string, std::int64_t>> running_;
};

// Writes to a pipe whose reader has gone fail with EPIPE instead of raising SIGPIPE in this process:
// the signal is blocked on this thread while the guard lives, and one it raised is taken back.
class PipeSignalGuard {
  public:
    PipeSignalGuard() {
        sigemptyset(&pipeSignal_);
        sigaddset(&pipeSignal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalGuard() {
        if (!wasPending_) {
            timespec none{};
            while (sigtimedwait(&pipeSignal_, nullptr, &none) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

  private:
    sigset_t pipeSignal_;
    sigset_t previous_;
    bool wasPending_ = false;
};

struct InputFeed {
    UniqueFd* pipe = nullptr;  // the non-blocking write end, closed once all is written; null: none
    const std::string* bytes = nullptr;
    std::size_t written = 0;

    int fd() const { return pipe ? pipe->get() : -1; }
};

// Reads both pipes until each has reached end of file, or until a limit is met (zero: none) or the
// runner is stopped, writing the input as the child takes it meanwhile. Standard output over its limit
// is cut back to it, or handed to `consume` as it comes; standard error is read to its end whatever its
// size, so the child never blocks on it, and only its ends are kept. `traceFd` (or -1) is the socket
// git's trace2 events come to: while they say a hook runs, nothing is silence. `exitFd` (or -1) becomes
// readable when the child has ended: what it wrote is then in the pipes, and is read to there and no
// further, so a process it left holding them (a job a hook started in the background) is not waited for.
LimitMet drain(int outFd, int errFd, int stopFd, int traceFd, int exitFd, InputFeed& input, std::string& out,
               StderrEnds& err, const GitProcessLimits& limits,
               const std::function<bool(std::string_view)>* consume) {
    std::array<pollfd, 6> fds{{{outFd, POLLIN, 0},
                               {errFd, POLLIN, 0},
                               {stopFd, POLLIN, 0},
                               {input.fd(), POLLOUT, 0},
                               {traceFd, POLLIN, 0},
                               {exitFd, POLLIN, 0}}};
    std::array<char, 65536> chunk;
    // Once the child has ended: the bytes each pipe still holds from it.
    std::optional<std::array<std::size_t, 2>> leftByChild;
    HookWatch hooks;
    const auto start = Clock::now();
    auto lastOutput = start;
    int open = 2;
    while (open > 0) {
        int timeout = -1;
        // A hook's quiet time is not silence: the remote's silence is counted from the hook's end.
        if (hooks.running()) lastOutput = Clock::now();
        if (limits.silence.count() > 0 || limits.overall.count() > 0) {
            auto now = Clock::now();
            auto remaining = std::chrono::milliseconds::max();
            if (limits.silence.count() > 0 && !hooks.running()) {
                auto left =
                    limits.silence - std::chrono::duration_cast<std::chrono::milliseconds>(now - lastOutput);
                if (left.count() <= 0) return LimitMet::silence;
                remaining = std::min(remaining, left);
            }
            if (limits.overall.count() > 0) {
                auto left =
                    limits.overall - std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
                if (left.count() <= 0) return LimitMet::overall;
                remaining = std::min(remaining, left);
            }
            // Capped, so a wait with no limit due (a hook running, no overall limit) still looks again.
            timeout = static_cast<int>(std::min<std::int64_t>(remaining.count(), 60'000 - 1) + 1);
        }
        fds[3].fd = input.fd();
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return LimitMet::none;
        }
        if (ready == 0) continue;
        if (fds[2].revents != 0) return LimitMet::stopped;
        if (fds[4].fd >= 0 && fds[4].revents != 0) {
            const bool wasRunning = hooks.running();
            // A few events at a time, so the outputs are read between them however many gits send.
            for (int taken = 0; taken < eventsPerTurn; ++taken) {
                ssize_t count = ::recv(fds[4].fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_TRUNC);
                if (count < 0 && errno == EINTR) continue;
                if (count < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK) fds[4].fd = -1;  // no more events
                    break;
                }
                // One longer than the room is cut, and no event of a hook's is that long: skipped.
                if (static_cast<std::size_t>(count) <= chunk.size())
                    hooks.take(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
            }
            if (wasRunning) lastOutput = Clock::now();
        }
        if (fds[5].fd >= 0 && fds[5].revents != 0) {
            fds[5].fd = -1;
            leftByChild.emplace();
            for (std::size_t i = 0; i < 2; ++i) {
                int held = 0;
                if (fds[i].fd >= 0 && ::ioctl(fds[i].fd, FIONREAD, &held) == 0 && held > 0) {
                    (*leftByChild)[i] = static_cast<std::size_t>(held);
                } else if (fds[i].fd >= 0) {
                    (*leftByChild)[i] = 0;
                    fds[i].fd = -1;
                    --open;
                }
            }
            if (open == 0) break;
        }
        if (input.fd() >= 0 && fds[3].revents != 0) {
            const std::size_t left = input.bytes->size() - input.written;
            ssize_t count =
                ::write(input.fd(), input.bytes->data() + input.written, std::min(left, chunk.size()));
            if (count > 0) input.written += static_cast<std::size_t>(count);
            // All written, or the child closed its end (EPIPE): it has had what it will read.
            if (input.written == input.bytes->size() || (count < 0 && errno != EAGAIN && errno != EINTR))
                input.pipe->reset();
        }
        if (fds[0].revents == 0 && fds[1].revents == 0) continue;
        lastOutput = Clock::now();
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            std::size_t room = leftByChild ? std::min((*leftByChild)[i], chunk.size()) : chunk.size();
            ssize_t count = ::read(fds[i].fd, chunk.data(), room);
            if (count > 0 && leftByChild) {
                (*leftByChild)[i] -= static_cast<std::size_t>(count);
                if ((*leftByChild)[i] == 0) {
                    // The rest, if any comes, is not the child's.
                    fds[i].fd = -1;
                    --open;
                }
            }
            if (count > 0 && i == 1) {
                err.append(chunk.data(), static_cast<std::size_t>(count));
            } else if (count > 0 && consume) {
                if (!(*consume)(std::string_view(chunk.data(), static_cast<std::size_t>(count))))
                    return LimitMet::readerDone;
            } else if (count > 0) {
                out.append(chunk.data(), static_cast<std::size_t>(count));
                if (limits.maxStdout > 0 && out.size() > limits.maxStdout) {
                    out.resize(limits.maxStdout);
                    return LimitMet::stdoutSize;
                }
            } else if (count == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open;
            }
        }
    }
    return LimitMet::none;
}

std::string limitText(LimitMet met, const GitProcessLimits& limits) {
    auto seconds = [](std::chrono::milliseconds value) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(value).count());
    };
    if (met == LimitMet::silence) {
        std::string remote = limits.remote.empty() ? "" : "'" + limits.remote + "' ";
        return "no answer from the remote " + remote + "for " + seconds(limits.silence) + " s";
    }
    if (met == LimitMet::stdoutSize)
        return "standard output over " + std::to_string(limits.maxStdout) + " bytes";
    if (met == LimitMet::readerDone) return "the rest of standard output was not needed";
    if (met == LimitMet::stopped) return "stopped: the application is ending";
    return "did not finish within " + seconds(limits.overall) + " s";
}

std::int32_t waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string ProcessGitProcessRunner::decodeLossy(std::string bytes) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Length of the valid sequence starting at i, or of the maximal invalid prefix as a negative number.
    auto sequence = [&](std::size_t i) -> int {
        unsigned char lead = at(i);
        if (lead < 0x80) return 1;
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return -1;
        }
        for (int k = 1; k < length; ++k) {
            if (i + k >= bytes.size()) return -k;
            unsigned char next = at(i + k);
            if (next < low || next > high) return -k;
            low = 0x80;
            high = 0xBF;
        }
        return length;
    };

    std::size_t i = 0;
    while (i < bytes.size()) {
        int length = sequence(i);
        if (length < 0) break;
        i += static_cast<std::size_t>(length);
    }
    if (i == bytes.size()) return bytes;

    std::string decoded(bytes, 0, i);
    decoded.reserve(bytes.size() + 16);
    while (i < bytes.size()) {
        int length = sequence(i);
        if (length > 0) {
            decoded.append(bytes, i, static_cast<std::size_t>(length));
            i += static_cast<std::size_t>(length);
        } else {
            decoded.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-length);
        }
    }
    return decoded;
}

void ProcessGitProcessRunner::sweepLeftFolders(const std::map<std::string, std::string>& environment) {
    HeldFolder::sweep(TraceSocket::parents(environment), traceFolderPrefix);
}

ProcessGitProcessRunner::ProcessGitProcessRunner() : stopSignal_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ProcessGitProcessRunner::~ProcessGitProcessRunner() {
    if (stopSignal_ >= 0) ::close(stopSignal_);
}

GitProcessExecutionResult ProcessGitProcessRunner::run(
    const std::vector<std::string>& arguments, const std::filesystem::path& directory,
    const std::map<std::string, std::string>& environment) {
    return start(arguments, directory, environment, nullptr, GitProcessLimits{}, nullptr);
}

GitProcessExecutionResult ProcessGitProcessRunner::runWithin(
    const std::vector<std::string>& arguments, const std::filesystem::path& directory,
    const std::map<std::string, std::string>& environment, const GitProcessLimits& limits) {
    return start(arguments, directory, environment, nullptr, limits, nullptr);
}

GitProcessExecutionResult ProcessGitProcessRunner::runWithInput(
    const std::vector<std::string>& arguments, const std::filesystem::path& directory,
    const std::map<std::string, std::string>& environment, const std::string& input,
    const GitProcessLimits& limits) {
    return start(arguments, directory, environment, &input, limits, nullptr);
}

GitProcessExecutionResult ProcessGitProcessRunner::runStreaming(
    const std::vector<std::string>& arguments, const std::filesystem::path& directory,
    const std::map<std::string, std::string>& environment, const GitProcessLimits& limits,
    const GitProcessStreams& streams) {
    return start(arguments, directory, environment, nullptr, limits, &streams);
}

void ProcessGitProcessRunner::stopAll() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Readers are woken before their children die, so the end of output a kill brings is never taken
    // for a child that finished: every run cut off says it was stopped.
    if (stopSignal_ >= 0) {
        std::uint64_t one = 1;
        (void)::write(stopSignal_, &one, sizeof one);
    }
    // Leaders are still unreaped, so each id is still this child's group.
    for (pid_t pid : running_) killpg(pid, SIGKILL);
}

GitProcessExecutionResult ProcessGitProcessRunner::start(
    const std::vector<std::string>& arguments, const std::filesystem::path& directory,
    const std::map<std::string, std::string>& environment, const std::string* input,
    const GitProcessLimits& limits, const GitProcessStreams* streams) {
    // git's events say when a hook runs, sent to a socket of ours, unless the user sends them elsewhere.
    // Without a socket, the hook's time counts as silence.
    auto userTrace = environment.find("GIT_TRACE2_EVENT");
    TraceSocket trace;
    const bool traceHooks = limits.hooksAreNotSilence && limits.silence.count() > 0 &&
                            (userTrace == environment.end() || userTrace->second.empty()) &&
                            trace.open(environment);
    std::vector<std::string> envStrings;
    envStrings.reserve(environment.size() + 3);
    for (const auto& [name, value] : environment) {
        if (name == "LC_ALL" || name == "GIT_TERMINAL_PROMPT") continue;
        if (traceHooks && name == "GIT_TRACE2_EVENT") continue;
        envStrings.push_back(name + "=" + value);
    }
    envStrings.emplace_back("LC_ALL=C");
    envStrings.emplace_back("GIT_TERMINAL_PROMPT=0");
    if (traceHooks) envStrings.push_back("GIT_TRACE2_EVENT=" + trace.target());
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings;
    argStrings.reserve(arguments.size() + 1);
    argStrings.emplace_back(envPath);
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    for (auto& entry : argStrings) argv.push_back(entry.data());
    argv.push_back(nullptr);

    Pipe in;
    Pipe out;
    Pipe err;
    if (input) {
        if (int error = in.open()) return launchFailure(error);
        if (fcntl(in.write.get(), F_SETFL, O_NONBLOCK) != 0) return launchFailure(errno);
    }
    if (int error = out.open()) return launchFailure(error);
    if (int error = err.open()) return launchFailure(error);
    int inFd = input ? in.read.get() : (streams ? streams->input : -1);

    SpawnSetup setup;
    if (int error = prepare(setup, directory, inFd, out.write.get(), err.write.get())) {
        return launchFailure(error);
    }

    pid_t pid = 0;
    {
        // Registered in the same step as the stop check, so a stop never misses a child.
        std::lock_guard lock(mutex_);
        if (stopped_) return launchFailure(ECANCELED);
        if (int error =
                posix_spawn(&pid, envPath, &setup.actions, &setup.attributes, argv.data(), envp.data())) {
            return launchFailure(error);
        }
        running_.insert(pid);
    }
    // Readable once the child has ended, whatever it left running; without one (an old kernel), the run
    // waits for the pipes' end of file.
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Only the child may hold the write ends now, or end of file would never come.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    GitProcessExecutionResult result;
    std::string outBytes;
    StderrEnds errBytes;
    InputFeed feed;
    std::optional<PipeSignalGuard> pipeSignal;
    if (input && !input->empty()) {
        pipeSignal.emplace();
        feed = {&in.write, input, 0};
    } else {
        in.write.reset();
    }
    const std::function<bool(std::string_view)>* consume =
        streams && streams->output ? &streams->output : nullptr;
    LimitMet met = drain(out.read.get(), err.read.get(), stopSignal_, trace.fd(), exited.get(), feed,
                         outBytes, errBytes, limits, consume);
    // Never left open while the child is awaited (a no-op when the feed closed it already).
    in.write.reset();
    trace.close();
    if (met != LimitMet::none) {
        // The whole group: git's transport helpers and ssh hold the pipes too.
        killpg(pid, SIGKILL);
        out.read.reset();
        err.read.reset();
    }
    {
        std::lock_guard lock(mutex_);
        running_.erase(pid);
    }
    result.status = waitForExit(pid);
    result.stdoutOverLimit = met == LimitMet::stdoutSize || met == LimitMet::readerDone;
    result.stdout = decodeLossy(std::move(outBytes));
    result.stderr = decodeLossy(errBytes.text());
    if (met != LimitMet::none) {
        if (!result.stderr.empty() && result.stderr.back() != '\n') result.stderr += '\n';
        result.stderr += "fatal: " + limitText(met, limits);
    }
    return result;
}

}  // namespace pelko
