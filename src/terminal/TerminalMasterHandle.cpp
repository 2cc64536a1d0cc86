#include "terminal/TerminalMasterHandle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace pelko {

namespace {
// After the child has gone: how long output may pause before draining gives up, and the whole bound.
constexpr auto drainQuietPeriod = std::chrono::milliseconds(100);
constexpr auto drainLimit = std::chrono::milliseconds(1000);
constexpr std::size_t readChunkSize = std::size_t{64} * 1024;

enum class Mode { reading, finishing, stopping };

// Lines read whole without echo, as at a password prompt; also when the settings cannot be read.
bool silentPrompt(int fd) {
    termios settings{};
    if (fd < 0 || tcgetattr(fd, &settings) != 0) return true;
    return (settings.c_lflag & ICANON) != 0 && (settings.c_lflag & ECHO) == 0;
}
}  // namespace

struct TerminalMasterHandle::State {
    // A message is held in pieces, each freed as soon as it is written, so a program that stops part
    // way through a large paste leaves only what it has not read in memory. Small messages are joined
    // into the last piece waiting, so each costs its bytes and the two of its place, not a piece of its
    // own: `starts` holds where each later message begins. A piece is charged what it keeps: the room
    // of both, which grows only as messages are joined to it, and is charged as it grows.
    struct Piece {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint16_t> starts;
        bool startsMessage = false;

        std::size_t keeps() const;
    };
    // However little it holds, a piece keeps its record in the queue and the allocator's least blocks
    // for its bytes and starts: what an empty message, or a small one behind it, costs in a piece of its
    // own.
    static constexpr std::size_t leastPieceKeeps = 128;
    static_assert(sizeof(Piece) + 64 <= leastPieceKeeps);

    // What the pieces of a message of `size` bytes keep, each full but its last.
    static std::size_t piecesKeep(std::size_t size) {
        const std::size_t last = size % writingPieceBytes;
        return size - last + (last > 0 || size == 0 ? std::max(leastPieceKeeps, last) : 0);
    }

    int fd = -1;
    int wakeFd = -1;
    std::atomic<Mode> mode{Mode::reading};
    std::mutex mutex;
    bool started = false;
    bool stopped = false;
    std::function<void()> onFinished;
    // Pieces not yet begun, oldest first.
    std::deque<Piece> input;
    // Every byte held for input, counted until it is freed: the pieces waiting, the piece being
    // written, and messages still being copied in; a piece counts for what it keeps.
    std::size_t inputBytes = 0;
    // The piece being written, which the I/O thread takes out of the queue and alone uses and frees;
    // `hasCurrent` and `currentDropped` (an interrupt dropped it) change under `mutex`.
    Piece current;
    bool hasCurrent = false;
    bool currentDropped = false;
    // I/O thread only: the piece's bytes written, how far `onWriting` has had them (one message's part
    // at a time), the next of its `starts` not yet reached, and whether the terminal was at a silent
    // prompt as the current message's first byte went.
    std::size_t currentWritten = 0;
    std::size_t currentAnnounced = 0;
    std::size_t nextStart = 0;
    bool messageSilent = false;
    // Held by the I/O thread across each write, so an interrupt never lets a dropped byte through.
    std::mutex writeMutex;
    std::thread reader;

    // Callers hold `mutex`.
    void wakeLocked() const {
        if (wakeFd < 0) return;
        std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    // I/O thread, holding `mutex`. Frees before it stops counting.
    void freeCurrentLocked() {
        if (!hasCurrent) return;
        std::size_t size = current.keeps();
        std::vector<std::uint8_t>().swap(current.bytes);
        std::vector<std::uint16_t>().swap(current.starts);
        inputBytes -= size;
        hasCurrent = false;
        currentDropped = false;
    }

    // Callers hold `mutex`; the I/O thread's piece is left for it to free.
    void dropQueuedLocked() {
        std::size_t size = 0;
        for (const auto& piece : input) size += piece.keeps();
        std::deque<Piece>().swap(input);
        inputBytes -= size;
    }

    // I/O thread, holding `mutex`.
    void dropInputLocked() {
        dropQueuedLocked();
        freeCurrentLocked();
    }

    // I/O thread: whether a piece waits to be written, freeing one an interrupt dropped.
    bool hasInput() {
        std::lock_guard lock(mutex);
        if (currentDropped) freeCurrentLocked();
        return hasCurrent || !input.empty();
    }

    // Writes queued pieces in order until the terminal takes no more, or `close` asks the thread to
    // stop. Returns 0 or the error that ended it, which also drops everything still queued.
    int writeInput(const Handlers& handlers) {
        for (;;) {
            if (mode.load() == Mode::stopping) return 0;
            {
                std::lock_guard lock(mutex);
                if (currentDropped) freeCurrentLocked();
                if (!hasCurrent) {
                    if (input.empty()) return 0;
                    current = std::move(input.front());
                    input.pop_front();
                    hasCurrent = true;
                    currentWritten = 0;
                    currentAnnounced = 0;
                    nextStart = 0;
                }
            }
            announce(handlers);
            std::unique_lock writing(writeMutex);
            {
                std::lock_guard lock(mutex);
                if (currentDropped) continue;  // interrupted since the look
            }
            // Up to the end of the message's part announced, so the next message is asked about as it goes.
            std::size_t left = currentAnnounced - currentWritten;
            ssize_t written = left == 0 ? 0 : ::write(fd, current.bytes.data() + currentWritten, left);
            if (left == 0 || written > 0) {
                currentWritten += static_cast<std::size_t>(written);
                if (currentWritten == current.bytes.size()) {
                    std::lock_guard lock(mutex);
                    freeCurrentLocked();
                }
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno == EAGAIN) return 0;
            int error = written == 0 ? EIO : errno;
            std::lock_guard lock(mutex);
            dropInputLocked();
            return error;
        }
    }

    // Each message's part of a piece goes to `onWriting` once, just before its first byte is written,
    // so a large message is logged as it is written and a stop never waits for all of it. Whether the
    // message is silent is asked as its first byte goes, and holds for all its pieces.
    void announce(const Handlers& handlers) {
        const std::size_t at = currentWritten;
        if (at < currentAnnounced || (at > 0 && at == current.bytes.size())) return;
        bool starts = at == 0 && current.startsMessage;
        while (nextStart < current.starts.size() && current.starts[nextStart] <= at)
            starts = starts || current.starts[nextStart++] == at;
        const std::size_t end =
            nextStart < current.starts.size() ? current.starts[nextStart] : current.bytes.size();
        currentAnnounced = end;
        if (starts) messageSilent = silentPrompt(fd);
        if (handlers.onWriting)
            handlers.onWriting(std::span<const std::uint8_t>(current.bytes).subspan(at, end - at),
                               messageSilent);
    }

    void run(const Handlers& handlers) {
        std::vector<std::uint8_t> buffer(readChunkSize);
        std::chrono::steady_clock::time_point drainDeadline{};
        bool draining = false;
        for (;;) {
            Mode current = mode.load();
            if (current == Mode::stopping) break;
            int timeout = -1;
            if (current == Mode::finishing) {
                auto now = std::chrono::steady_clock::now();
                if (!draining) {
                    draining = true;
                    drainDeadline = now + drainLimit;
                }
                if (now >= drainDeadline) break;
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainDeadline - now);
                timeout =
                    static_cast<int>(std::min(left, std::chrono::milliseconds(drainQuietPeriod)).count());
            }
            // Draining reads whatever the flow says: the pseudo-terminal's buffer bounds what is left.
            bool reading = draining || !handlers.shouldRead || handlers.shouldRead();
            bool writing = hasInput();
            short events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
            pollfd fds[2] = {{events != 0 ? fd : -1, events, 0}, {wakeFd, POLLIN, 0}};
            int ready = poll(fds, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (ready == 0) break;  // quiet while draining
            if (fds[1].revents != 0) {
                std::uint64_t value = 0;
                (void)!::read(wakeFd, &value, sizeof value);
                if (handlers.onWake) handlers.onWake();
            }
            if (writing && fds[0].revents != 0) {
                if (int error = writeInput(handlers); error != 0 && handlers.onWriteFailed)
                    handlers.onWriteFailed(error);
            }
            if (!reading || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count > 0) {
                handlers.onData(
                    std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
                continue;
            }
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;  // 0, EIO after the last slave descriptor closed, or a real error: output is over
        }
        if (mode.load() != Mode::stopping && handlers.onStop) handlers.onStop();
        std::function<void()> finished;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            dropInputLocked();
            finished = std::move(onFinished);
            onFinished = nullptr;
        }
        if (finished) finished();
    }

    void stopAndJoin() {
        mode = Mode::stopping;
        {
            std::lock_guard lock(mutex);
            wakeLocked();
        }
        if (reader.joinable()) {
            if (reader.get_id() == std::this_thread::get_id()) {
                reader.detach();
            } else {
                reader.join();
            }
        }
    }
};

std::size_t TerminalMasterHandle::State::Piece::keeps() const {
    return std::max(leastPieceKeeps, bytes.capacity() + starts.capacity() * sizeof(std::uint16_t));
}

TerminalMasterHandle::TerminalMasterHandle(int fd) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TerminalMasterHandle::~TerminalMasterHandle() {
    close();
}

int TerminalMasterHandle::fd() const {
    return state_->fd;
}

void TerminalMasterHandle::startReading(Handlers handlers) {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->fd < 0) return;
    state_->started = true;
    auto state = state_;
    state_->reader = std::thread([state, handlers = std::move(handlers)] {
        pthread_setname_np(pthread_self(), "pelko.terminal");
        state->run(handlers);
    });
}

void TerminalMasterHandle::startReading(DataHandler onData) {
    Handlers handlers;
    handlers.onData = std::move(onData);
    startReading(std::move(handlers));
}

void TerminalMasterHandle::finishReading(std::function<void()> onFinished) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started && !state_->stopped) {
            state_->onFinished = std::move(onFinished);
            Mode expected = Mode::reading;
            state_->mode.compare_exchange_strong(expected, Mode::finishing);
            state_->wakeLocked();
            return;
        }
    }
    if (onFinished) onFinished();
}

void TerminalMasterHandle::wake() {
    std::lock_guard lock(state_->mutex);
    state_->wakeLocked();
}

bool TerminalMasterHandle::queueInput(std::span<const std::uint8_t> bytes, std::size_t mostHeldMore) {
    // Callers hold the lock.
    auto unwritable = [this] { return !state_->started || state_->stopped || state_->fd < 0; };
    const std::size_t cost = State::piecesKeep(bytes.size());
    {
        std::lock_guard lock(state_->mutex);
        if (unwritable()) return true;
        const std::size_t room =
            std::min(inputQueueLimit - std::min(inputQueueLimit, state_->inputBytes), mostHeldMore);
        if (joinLocked(bytes, room)) return true;
        if (cost > room) return false;
        // Counted before a byte is copied, so the copy never holds more than the bound lets in.
        state_->inputBytes += cost;
    }
    auto release = [this, cost](std::deque<State::Piece>& pieces) {
        std::deque<State::Piece>().swap(pieces);
        std::lock_guard lock(state_->mutex);
        state_->inputBytes -= cost;
    };
    // Copied outside the lock, so a large paste never holds up the I/O thread.
    std::deque<State::Piece> pieces;
    std::size_t kept = 0;
    try {
        std::size_t offset = 0;
        do {
            std::size_t size = std::min(writingPieceBytes, bytes.size() - offset);
            auto piece = bytes.subspan(offset, size);
            pieces.push_back({std::vector<std::uint8_t>(piece.begin(), piece.end()), {}, offset == 0});
            kept += pieces.back().keeps();
            offset += size;
        } while (offset < bytes.size());
    } catch (...) {
        release(pieces);
        throw;
    }
    std::unique_lock lock(state_->mutex);
    if (unwritable()) {
        lock.unlock();
        release(pieces);
        return true;
    }
    state_->inputBytes = state_->inputBytes - cost + kept;  // the same but for a library's whim
    std::move(pieces.begin(), pieces.end(), std::back_inserter(state_->input));
    state_->wakeLocked();
    return true;
}

bool TerminalMasterHandle::joinLocked(std::span<const std::uint8_t> bytes, std::size_t room) {
    if (bytes.empty() || state_->input.empty()) return false;
    auto& tail = state_->input.back();
    const std::size_t size = tail.bytes.size();
    // An empty message keeps a piece of its own, so it is logged on its own as before.
    if (size == 0 || size + bytes.size() > writingPieceBytes) return false;
    // Room grows by doubling, as far as a piece, so joining stays linear; what it adds is charged.
    const std::size_t byteRoom =
        tail.bytes.capacity() >= size + bytes.size()
            ? tail.bytes.capacity()
            : std::min(writingPieceBytes, std::max(size + bytes.size(), 2 * tail.bytes.capacity()));
    const std::size_t startRoom = tail.starts.capacity() > tail.starts.size()
                                      ? tail.starts.capacity()
                                      : std::max<std::size_t>(8, 2 * tail.starts.capacity());
    const std::size_t more =
        (byteRoom - tail.bytes.capacity()) + (startRoom - tail.starts.capacity()) * sizeof(std::uint16_t);
    if (more > room) return false;
    const std::size_t charged = tail.keeps();
    try {
        tail.bytes.reserve(byteRoom);
        tail.starts.reserve(startRoom);
    } catch (...) {
        // What was taken before the failure is charged all the same.
        state_->inputBytes += tail.keeps() - charged;
        throw;
    }
    tail.starts.push_back(static_cast<std::uint16_t>(size));  // below a piece's size, so it fits
    tail.bytes.insert(tail.bytes.end(), bytes.begin(), bytes.end());
    state_->inputBytes += tail.keeps() - charged;
    state_->wakeLocked();
    return true;
}

std::size_t TerminalMasterHandle::queuedInputBytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->inputBytes;
}

bool TerminalMasterHandle::interruptInput() {
    std::lock_guard writing(state_->writeMutex);
    std::lock_guard lock(state_->mutex);
    if (state_->fd < 0) return false;
    termios settings{};
    // Only where the terminal's own interrupt key would drop input: with signals on and NOFLSH off. A
    // program that reads keys raw takes even that key as input, in order.
    if (tcgetattr(state_->fd, &settings) == 0 &&
        ((settings.c_lflag & NOFLSH) != 0 || (settings.c_lflag & ISIG) == 0))
        return false;
    state_->dropQueuedLocked();
    if (state_->hasCurrent) state_->currentDropped = true;  // the I/O thread frees it at its next look
    // What the terminal holds unread sits on the program's side: flushed through a descriptor of it,
    // opened from the master so no name is looked up.
    int peer = ioctl(state_->fd, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (peer >= 0) {
        tcflush(peer, TCIFLUSH);
        ::close(peer);
    }
    state_->wakeLocked();
    return true;
}

void TerminalMasterHandle::close() {
    if (state_->fd < 0) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->onFinished = nullptr;
    }
    state_->stopAndJoin();
    std::lock_guard lock(state_->mutex);
    ::close(state_->fd);
    state_->fd = -1;
    if (state_->wakeFd >= 0) ::close(state_->wakeFd);
    state_->wakeFd = -1;
}

}  // namespace pelko
