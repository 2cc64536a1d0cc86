/*
 * Runs each configured CLI session as a login shell on a pseudo-terminal and relays its output,
 * input, resizes, signals and exit between the process and the delegate. startSession spawns
 * through PTYDriver, stores a SessionState in sessions_ under the session's id, then installs a
 * termination handler and a read handler whose callbacks hold only weak pointers to the
 * coordinator and the state. Output flows from the normaliser to forwardOutput (flow queue and
 * log), then to sendOutput and the delegate; each acknowledgement frees flow room and wakes the
 * reader. Work that touches sessions_ is posted to the main queue through onMainWhileCurrent,
 * which drops it once the session is removed or replaced. On exit the reader drains, the
 * normaliser flushes, all output is sent, and only then is the session erased and reported
 * terminated.
 */
#include "terminal/TerminalCoordinator.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/CLISessionConfig.hpp"
#include "config/ProjectMetadata.hpp"
#include "platform/MainQueue.hpp"
#include "platform/XdgFolders.hpp"
#include "terminal/PTYDriver.hpp"
#include "terminal/TerminalDebugDumpStore.hpp"
#include "terminal/TerminalDebugDumpWriter.hpp"
#include "terminal/TerminalLogger.hpp"
#include "terminal/TerminalOutputFlow.hpp"
#include "terminal/TerminalOutputNormalizer.hpp"

namespace pelko {

namespace {

// Formats an errno value as its strerror text followed by the number, used in the "write_failed: "
// message.
std::string posixDescription(int error) {
    return fmt::format("{} (errno: {})", std::strerror(error), error);
}

}  // namespace

// Everything kept for one live session. The main thread and the session's I/O thread both reach
// it, the latter only through weak pointers; of its members, only the dump writer sits behind a
// mutex.
struct TerminalCoordinator::SessionState {
    CLISessionConfig config;
    std::shared_ptr<TerminalProcess> process;
    std::shared_ptr<TerminalMasterHandle> masterHandle;
    // Used only by the output reader.
    TerminalOutputNormalizer normalizer;
    // Holds normalised output until the delegate acknowledges it; its nextEvent, acknowledge and
    // shouldRead calls pace both the reports and the reader.
    TerminalOutputFlow outputFlow;
    // Last size applied at start or by a successful resize; dimensions() returns these.
    int cols = 0;
    int rows = 0;
    SessionStatus status = SessionStatus::booting();
    // Set by the first dispose so the master is closed once, whether the session is terminated,
    // exits or the coordinator is destroyed.
    bool disposed = false;

    // Replaced on the main thread, used by the output reader.
    void setDumpWriter(std::shared_ptr<TerminalDebugDumpWriter> writer) {
        // Callers receive their own shared copy, so a writer detached while the reader is
        // recording a chunk stays alive until that chunk is done.
        std::lock_guard lock(writerMutex);
        dumpWriter = std::move(writer);
    }
    std::shared_ptr<TerminalDebugDumpWriter> currentDumpWriter() {
        std::lock_guard lock(writerMutex);
        return dumpWriter;
    }

  private:
    std::mutex writerMutex;
    std::shared_ptr<TerminalDebugDumpWriter> dumpWriter;
};

TerminalCoordinator::TerminalCoordinator(std::shared_ptr<PTYDriver> driver,
                                         std::shared_ptr<TerminalLogger> logger,
                                         std::shared_ptr<TerminalDebugDumpStore> debugDumpStore,
                                         int initialCols, int initialRows, std::size_t maxSessions,
                                         std::size_t inputLimitAllSessions)
    : driver_(std::move(driver)),
      logger_(std::move(logger)),
      initialCols_(initialCols),
      initialRows_(initialRows),
      maxSessions_(maxSessions),
      inputLimitAllSessions_(inputLimitAllSessions),
      debugDumpStore_(std::move(debugDumpStore)) {}

// Uses the constructor's defaults for size and both limits; a null dump store keeps dumps off for
// the coordinator's lifetime.
std::shared_ptr<TerminalCoordinator> TerminalCoordinator::makeDefault() {
    return std::make_shared<TerminalCoordinator>(std::make_shared<PTYDriver>(),
                                                 std::make_shared<TerminalLogger>(),
                                                 TerminalDebugDumpStore::makeDefault());
}

// Only closes each master still held; shells still running get no signal from here.
TerminalCoordinator::~TerminalCoordinator() {
    for (auto& [id, state] : sessions_) dispose(*state);
}

void TerminalCoordinator::setDelegate(std::weak_ptr<TerminalCoordinatorDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void TerminalCoordinator::setEnvironmentOverrides(std::map<std::string, std::string> overrides) {
    environmentOverrides_ = std::move(overrides);
}

// Falls back to the home folder when the root resolves to an empty path or to something that is
// not a folder; the error_code overload keeps is_directory from throwing.
std::string TerminalCoordinator::resolvedWorkingDirectory(const CLISessionConfig& config) const {
    const auto& home = XdgFolders::process().home;
    // A session's folder is usually its project's root: the same rule makes it the same folder.
    std::string expanded = ProjectMetadata::resolveRootFolder(config.workingDirectory).string();
    std::error_code error;
    if (!expanded.empty() && std::filesystem::is_directory(expanded, error)) return expanded;
    return home.string();
}

void TerminalCoordinator::report(const SessionStatus& status, const Uuid& sessionID,
                                 std::optional<std::int32_t> exitCode) {
    if (auto delegate = delegate_.lock())
        delegate->terminalCoordinatorDidUpdateStatus(status, sessionID, exitCode);
}

void TerminalCoordinator::synchronize(const std::vector<CLISessionConfig>& sessions) {
    PELKO_REQUIRE_MAIN_THREAD();
    // Stale ids are gathered first because terminateSession erases from sessions_, which would
    // break iteration over it.
    std::vector<Uuid> stale;
    for (const auto& [id, state] : sessions_) {
        bool configured = std::any_of(sessions.begin(), sessions.end(),
                                      [&id = id](const CLISessionConfig& config) { return config.id == id; });
        if (!configured) stale.push_back(id);
    }
    for (const auto& id : stale) terminateSession(id);
    for (const auto& config : sessions) {
        auto it = sessions_.find(config.id);
        if (it == sessions_.end()) {
            // A start that is refused or fails leaves no entry, so the next synchronize tries it
            // again. A session already present keeps running with its old config, even if the
            // listed one has changed.
            startSession(config);
        } else if (debugDumpEnabled_ && debugDumpStore_ && !it->second->currentDumpWriter()) {
            attachDumpWriter(*it->second);
        }
    }
}

void TerminalCoordinator::attachDumpWriter(SessionState& state) {
    state.setDumpWriter(TerminalDebugDumpWriter::create(debugDumpStore_, state.config.id));
}

std::string TerminalCoordinator::sessionLimitReached() const {
    return fmt::format("sessionLimitReached(limit: {})", maxSessions_);
}

void TerminalCoordinator::startSession(const CLISessionConfig& config) {
    PELKO_REQUIRE_MAIN_THREAD();
    // The bound counts entries in sessions_, which include sessions whose shell has exited but
    // whose exit has not yet been processed on the main queue.
    if (sessions_.size() >= maxSessions_) {
        logger_->record({config.id, TerminalLogEvent::Event::error, std::nullopt, "spawn_failed",
                         std::map<std::string, std::string>{{"error", sessionLimitReached()}}});
        transitionToFailure(config.id, sessionLimitReached());
        return;
    }
    std::string workingDirectory = resolvedWorkingDirectory(config);
    PTYProcess spawned;
    try {
        // The single "-l" argument makes the shell a login shell; the overrides are those set at
        // this moment.
        spawned = driver_->spawn(config.shell, {"-l"}, workingDirectory, environmentOverrides_, initialCols_,
                                 initialRows_);
    } catch (const PTYDriverError& error) {
        logger_->record({config.id, TerminalLogEvent::Event::error, std::nullopt, "spawn_failed",
                         std::map<std::string, std::string>{{"error", error.description()}}});
        // No entry is created, so the failure report names an id absent from sessions_.
        transitionToFailure(config.id, error.description());
        return;
    }

    auto state = std::make_shared<SessionState>();
    state->config = config;
    state->process = spawned.process;
    state->masterHandle = spawned.masterHandle;
    state->cols = initialCols_;
    state->rows = initialRows_;
    if (debugDumpEnabled_ && debugDumpStore_) attachDumpWriter(*state);
    // Stored before the handlers are installed: every callback posted through onMainWhileCurrent
    // checks sessions_ for this exact state and would otherwise drop its work.
    sessions_[config.id] = state;

    logger_->record({config.id, TerminalLogEvent::Event::spawn, std::nullopt, "spawn",
                     std::map<std::string, std::string>{{"shell", config.shell},
                                                        {"cwd", workingDirectory},
                                                        {"cols", std::to_string(initialCols_)},
                                                        {"rows", std::to_string(initialRows_)}}});
    installTerminationHandler(state);
    installReadHandler(state);

    if (auto delegate = delegate_.lock()) {
        delegate->terminalCoordinatorDidCreateSession(
            TerminalSessionInfo{config.id, config.title, initialCols_, initialRows_, state->process->pid(),
                                config.shell, workingDirectory});
    }
    state->status = SessionStatus::booting();
    report(state->status, config.id, std::nullopt);

    // Ready depends on no output from the shell: it is set on a later main-queue turn, after the
    // creation and booting reports, and is skipped if the session was terminated or replaced
    // meanwhile.
    onMainWhileCurrent(state, [this](SessionState& session) {
        session.status = SessionStatus::ready();
        report(session.status, session.config.id, std::nullopt);
    });
}

void TerminalCoordinator::onMainWhileCurrent(const std::shared_ptr<SessionState>& state,
                                             std::function<void(SessionState&)> work) {
    // Both pointers are weak, so a queued block keeps neither the coordinator nor the session
    // alive.
    std::weak_ptr<TerminalCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<SessionState> weakState = state;
    MainQueue::shared().async([weakSelf, weakState, work = std::move(work)] {
        auto self = weakSelf.lock();
        auto state = weakState.lock();
        if (!self || !state) return;
        auto it = self->sessions_.find(state->config.id);
        // Comparing the pointer, not just the id, keeps work meant for an old session from
        // touching a new one started under the same id.
        if (it == self->sessions_.end() || it->second != state) return;
        work(*state);
    });
}

void TerminalCoordinator::installReadHandler(const std::shared_ptr<SessionState>& state) {
    std::weak_ptr<TerminalCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<SessionState> weakState = state;
    Uuid id = state->config.id;
    TerminalMasterHandle::Handlers handlers;
    // Called on the session's I/O thread with each chunk read; it returns quietly once the
    // coordinator or the state is gone.
    handlers.onData = [weakSelf, weakState, id](std::span<const std::uint8_t> chunk) {
        auto self = weakSelf.lock();
        auto state = weakState.lock();
        if (!self || !state) return;
        // Taken once per chunk, so the whole chunk goes to one writer even if dumps are switched
        // off midway.
        auto writer = state->currentDumpWriter();
        TerminalOutputNormalizer::Bytes normalized;
        if (writer) {
            // With a writer, the normaliser hands over each raw piece together with what it
            // became, and the dump records both.
            normalized = state->normalizer.normalize(
                chunk, [&writer](std::span<const std::uint8_t> raw, std::span<const std::uint8_t> result) {
                    writer->record(raw, result);
                });
        } else {
            normalized = state->normalizer.normalize(chunk);
        }
        // The result may be empty while the normaliser holds an incomplete sequence; forwardOutput
        // then queues and logs nothing.
        self->forwardOutput(*state, std::move(normalized));
        // Not all: the flow may keep small pieces back to send as fewer, larger reports while
        // earlier ones are unacknowledged.
        self->sendOutput(state, false);
    };
    handlers.shouldRead = [weakState] {
        auto state = weakState.lock();
        // Once the state is gone the reader is not held back by a flow that no longer exists.
        return !state || state->outputFlow.shouldRead();
    };
    auto send = [weakSelf, weakState](bool all) {
        auto self = weakSelf.lock();
        auto state = weakState.lock();
        if (self && state) self->sendOutput(state, all);
    };
    handlers.onWake = [send] { send(false); };
    // On stop, all is true, so nothing the flow was keeping back for batching stays queued.
    handlers.onStop = [send] { send(true); };
    // Asked as each message reaches the terminal, not as it is queued: whoever reads it then decides
    // whether it is echoed. A long message comes a piece at a time, each just before it is written.
    handlers.onWriting = [weakSelf, id](std::span<const std::uint8_t> message, bool silent) {
        if (auto self = weakSelf.lock()) self->recordInput(id, message, silent);
    };
    // The failure is posted to the main thread, where transitionToFailure may touch sessions_, and
    // it is dropped if the session has ended or been replaced. The raw coordinator pointer is
    // dereferenced only inside the posted work, which runs after the coordinator has been locked.
    handlers.onWriteFailed = [weakSelf, weakState, id](int error) {
        auto self = weakSelf.lock();
        auto state = weakState.lock();
        if (!self || !state) return;
        TerminalCoordinator* coordinator = self.get();
        coordinator->onMainWhileCurrent(state, [coordinator, id, error](SessionState&) {
            coordinator->transitionToFailure(id, "write_failed: " + posixDescription(error));
        });
    };
    state->masterHandle->startReading(std::move(handlers));
}

void TerminalCoordinator::sendOutput(const std::shared_ptr<SessionState>& state, bool all) {
    auto delegate = delegate_.lock();
    std::weak_ptr<SessionState> weakState = state;
    // nextEvent yields nothing once the flow releases no more, which ends the loop.
    while (auto event = state->outputFlow.nextEvent(all)) {
        // Each event's size is captured for its acknowledgement: an event of 4096 bytes returns
        // 4096 bytes of room to the flow when delivered.
        std::size_t size = event->size();
        auto onDelivered = [weakState, size] {
            if (auto state = weakState.lock()) {
                state->outputFlow.acknowledge(size);
                // Waking matters when the flow had stopped the reader for too much undelivered
                // output.
                state->masterHandle->wake();
            }
        };
        if (!delegate) {
            // Without a delegate, output counts as delivered at once, so the reader never stalls.
            onDelivered();
            continue;
        }
        delegate->terminalCoordinatorDidReceiveOutput(*event, state->config.id, std::move(onDelivered));
    }
}

void TerminalCoordinator::forwardOutput(SessionState& state, TerminalOutputNormalizer::Bytes normalized) {
    if (normalized.empty()) return;
    // Appended before logging, because the bytes are moved into the log record next.
    state.outputFlow.append(normalized);
    logger_->record({state.config.id, TerminalLogEvent::Event::output, std::move(normalized), std::nullopt,
                     std::nullopt});
}

void TerminalCoordinator::installTerminationHandler(const std::shared_ptr<SessionState>& state) {
    std::weak_ptr<TerminalCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<SessionState> weakState = state;
    // Whatever thread runs it, the handler only posts. Three hops follow: the exit is logged on
    // main, the reader drains and then flushes and sends, and finally the erase and the terminated
    // report happen on main.
    state->process->setTerminationHandler([weakSelf, weakState](TerminalProcess&) {
        auto self = weakSelf.lock();
        auto state = weakState.lock();
        if (!self || !state) return;
        TerminalCoordinator* coordinator = self.get();
        coordinator->onMainWhileCurrent(state, [coordinator, weakState](SessionState& session) {
            const Uuid id = session.config.id;
            std::int32_t code = session.process->terminationStatus();
            coordinator->logger_->record(
                {id, TerminalLogEvent::Event::exit, std::nullopt, std::nullopt,
                 std::map<std::string, std::string>{{"code", std::to_string(code)}}});
            // The last output may still sit in the pseudo-terminal: let the reader drain it first, so
            // every output report precedes the exit.
            std::weak_ptr<TerminalCoordinator> weakCoordinator = coordinator->weak_from_this();
            // forwardOutput and sendOutput run inside this callback, and both belong on the
            // session's I/O thread.
            session.masterHandle->finishReading([weakCoordinator, weakState] {
                auto self = weakCoordinator.lock();
                auto state = weakState.lock();
                if (!self || !state) return;
                TerminalCoordinator* coordinator = self.get();
                // The reader has stopped, so nothing can complete a sequence the normaliser still
                // holds: it goes out as it is, before the exit.
                auto held = state->normalizer.flush();
                // Flushed bytes have no raw input of their own, so the dump records them against
                // an empty raw piece.
                if (auto writer = state->currentDumpWriter(); writer && !held.empty())
                    writer->record({}, held);
                coordinator->forwardOutput(*state, std::move(held));
                // all is true: the last output goes out without waiting for acknowledgements.
                coordinator->sendOutput(state, true);
                // Posted after those output reports, so terminated follows every one of them.
                coordinator->onMainWhileCurrent(state, [coordinator](SessionState& session) {
                    const Uuid id = session.config.id;
                    coordinator->dispose(session);
                    coordinator->sessions_.erase(id);
                    // Set after the erase, so a delegate asking hasLiveSession during the report
                    // already sees it gone.
                    session.status = SessionStatus::terminated();
                    coordinator->report(session.status, id, session.process->terminationStatus());
                });
            });
        });
    });
}

void TerminalCoordinator::dispose(SessionState& state) {
    if (state.disposed) return;
    state.disposed = true;
    state.masterHandle->close();
}

void TerminalCoordinator::terminateSession(const Uuid& id) {
    PELKO_REQUIRE_MAIN_THREAD();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    auto state = it->second;
    // Erased before anything else, so the exit work already queued by the termination handler
    // finds the session no longer current and reports nothing.
    sessions_.erase(it);
    // Decided before the master is closed: closing it hangs the terminal up, and the shell may die of
    // that at once, which must not turn a session ended while running into one found gone.
    bool running = !state->process->hasExited();
    dispose(*state);
    if (running) {
        state->process->sendSignal(SIGTERM);
        // No terminated report here: a shell ended while running is reaped without its exit being
        // reported.
        return;
    }
    // Already exited: the report is made now with its status, since the pending exit work will be
    // dropped.
    state->status = SessionStatus::terminated();
    report(state->status, id, state->process->terminationStatus());
}

void TerminalCoordinator::terminateAll() {
    PELKO_REQUIRE_MAIN_THREAD();
    std::vector<Uuid> ids;
    // Ids are copied first because terminateSession erases entries from sessions_.
    for (const auto& [id, state] : sessions_) ids.push_back(id);
    for (const auto& id : ids) terminateSession(id);
}

TerminalCoordinator::SessionState* TerminalCoordinator::liveSession(const Uuid& sessionID) const {
    auto it = sessions_.find(sessionID);
    // Null when the session is absent, disposed, or its shell has been seen to exit; write,
    // sendSignal and resize then do nothing.
    if (it == sessions_.end() || it->second->disposed || it->second->process->hasExited()) return nullptr;
    return it->second.get();
}

void TerminalCoordinator::write(const Uuid& sessionID, std::span<const std::uint8_t> data) {
    PELKO_REQUIRE_MAIN_THREAD();
    auto* state = liveSession(sessionID);
    if (!state) return;
    // Queues only shrink off the main thread, so what fits here still fits when queued.
    std::size_t waitingAll = queuedInputBytes();
    std::size_t waiting = state->masterHandle->queuedInputBytes();
    std::string message;
    // The second test subtracts instead of adding, so a huge size cannot wrap around; the first
    // keeps that subtraction from going below zero. With a limit of 256 MiB and 250 MiB waiting, a
    // 10 MiB message is refused because 10 is more than the 6 left.
    if (waitingAll > inputLimitAllSessions_ || data.size() > inputLimitAllSessions_ - waitingAll) {
        message = fmt::format(
            "input_refused: {} bytes would take the input waiting for all sessions ({} bytes) past their "
            "limit of {} bytes; nothing of them was written",
            data.size(), waitingAll, inputLimitAllSessions_);
    } else if (state->masterHandle->queueInput(data, inputLimitAllSessions_ - waitingAll)) {
        return;
    } else {
        message = fmt::format(
            "input_refused: {} bytes would take the input waiting for the program ({} bytes) past its "
            "limit of {} bytes; nothing of them was written",
            data.size(), waiting, TerminalMasterHandle::inputQueueLimit);
    }
    // Programs that read nothing for a long while: the session goes on, only this message is lost.
    logger_->record({sessionID, TerminalLogEvent::Event::error, std::nullopt, message,
                     std::map<std::string, std::string>{{"length", std::to_string(data.size())}}});
    if (auto delegate = delegate_.lock()) delegate->terminalCoordinatorDidRefuseInput(sessionID, message);
}

std::size_t TerminalCoordinator::queuedInputBytes() const {
    PELKO_REQUIRE_MAIN_THREAD();
    std::size_t held = 0;
    for (const auto& [id, session] : sessions_) held += session->masterHandle->queuedInputBytes();
    return held;
}

// Runs on the I/O thread and touches only the logger, never sessions_.
void TerminalCoordinator::recordInput(const Uuid& sessionID, std::span<const std::uint8_t> message,
                                      bool silent) {
    // What is typed where the terminal does not echo (a password) never reaches the disk; the event and
    // its length do.
    if (silent) {
        logger_->record({sessionID, TerminalLogEvent::Event::input, std::vector<std::uint8_t>{}, std::nullopt,
                         std::map<std::string, std::string>{{"length", std::to_string(message.size())}}});
        return;
    }
    logger_->record({sessionID, TerminalLogEvent::Event::input,
                     std::vector<std::uint8_t>(message.begin(), message.end()), std::nullopt, std::nullopt});
}

void TerminalCoordinator::sendSignal(const Uuid& sessionID, int signal) {
    PELKO_REQUIRE_MAIN_THREAD();
    auto* state = liveSession(sessionID);
    if (!state) return;
    // As the terminal's own keys for these do: input waiting behind a program that is stopped would
    // otherwise reach the shell and run as commands.
    if (signal == SIGINT || signal == SIGQUIT || signal == SIGTSTP) state->masterHandle->interruptInput();
    // Only a PTYDriverError is caught, and it is only logged: unlike a failed resize, a failed
    // signal leaves the session's status unchanged.
    try {
        PTYDriver::sendSignal(*state->process, state->masterHandle->fd(), signal);
        logger_->record({sessionID, TerminalLogEvent::Event::signal, std::nullopt, std::nullopt,
                         std::map<std::string, std::string>{{"signal", std::to_string(signal)}}});
    } catch (const PTYDriverError& error) {
        logger_->record({sessionID, TerminalLogEvent::Event::error, std::nullopt, "signal_failed",
                         std::map<std::string, std::string>{{"signal", std::to_string(signal)},
                                                            {"error", error.description()}}});
    }
}

void TerminalCoordinator::resize(const Uuid& sessionID, std::int64_t cols, std::int64_t rows) {
    PELKO_REQUIRE_MAIN_THREAD();
    auto* live = liveSession(sessionID);
    if (!live) return;
    auto& state = *live;
    // Both values are clamped before any call, so 0 columns becomes 2 and 100000 rows becomes
    // 65535.
    int newCols = clampDimension(cols);
    int newRows = clampDimension(rows);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(newCols);
    size.ws_row = static_cast<unsigned short>(newRows);
    std::optional<PTYDriverError> failure;
    if (ioctl(state.masterHandle->fd(), TIOCSWINSZ, &size) != 0) {
        // errno is read right after the ioctl, before any other call can overwrite it.
        failure = PTYDriverError(PTYDriverError::Code::resizeFailed, errno);
    } else if (int error = state.process->sendSignal(SIGWINCH); error != 0) {
        failure = PTYDriverError(PTYDriverError::Code::signalFailed, error);
    }
    if (failure) {
        // The stored size stays unchanged, and the session is marked failed but kept in sessions_.
        transitionToFailure(sessionID, "resize_failed: " + failure->description());
        return;
    }
    state.cols = newCols;
    state.rows = newRows;
    logger_->record({sessionID, TerminalLogEvent::Event::resize, std::nullopt, std::nullopt,
                     std::map<std::string, std::string>{{"cols", std::to_string(newCols)},
                                                        {"rows", std::to_string(newRows)}}});
}

int TerminalCoordinator::clampDimension(std::int64_t value) {
    // A value of -5 gives 2, 80 stays 80, and 70000 gives 65535.
    return static_cast<int>(std::clamp<std::int64_t>(value, 2, 65535));
}

// Looks up sessions_ directly, unlike liveSession, so a session whose shell has exited still
// answers until its exit is processed.
std::optional<std::pair<int, int>> TerminalCoordinator::dimensions(const Uuid& sessionID) const {
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end()) return std::nullopt;
    return std::make_pair(it->second->cols, it->second->rows);
}

std::size_t TerminalCoordinator::undeliveredOutputBytes(const Uuid& sessionID) const {
    auto it = sessions_.find(sessionID);
    // An unknown id gives 0.
    return it == sessions_.end() ? 0 : it->second->outputFlow.undeliveredBytes();
}

void TerminalCoordinator::updateDebugDump(bool enabled) {
    PELKO_REQUIRE_MAIN_THREAD();
    if (enabled == debugDumpEnabled_) return;
    debugDumpEnabled_ = enabled;
    if (!enabled) {
        for (auto& [id, state] : sessions_) state->setDumpWriter(nullptr);
        return;
    }
    // When there is no store or it cannot be prepared, the flag goes back to false, so a later
    // call to enable tries again.
    if (!debugDumpStore_ || !debugDumpStore_->prepareForWriting()) {
        debugDumpEnabled_ = false;
        return;
    }
    for (auto& [id, state] : sessions_) attachDumpWriter(*state);
}

// Also used for sessions without an entry (a failed start). An entry that exists keeps its master
// open and stays in sessions_; only its status changes.
void TerminalCoordinator::transitionToFailure(const Uuid& sessionID, const std::string& message) {
    auto it = sessions_.find(sessionID);
    if (it != sessions_.end()) it->second->status = SessionStatus::failed(message);
    report(SessionStatus::failed(message), sessionID, std::nullopt);
    logger_->record({sessionID, TerminalLogEvent::Event::error, std::nullopt, message, std::nullopt});
}

}  // namespace pelko
