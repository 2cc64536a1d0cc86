#pragma once
// TerminalMasterHandle: owns the master descriptor of a pseudo-terminal and its I/O thread, which
// reads the shell's output and writes the input queued for it.
//
// The I/O thread is one thread per handle; it hands each chunk it reads to the data handler, in order,
// on that thread. End of output (a read of 0, or EIO once every slave descriptor is closed, as Linux
// reports it) stops it; it is not an error. While `shouldRead` answers false the thread stops reading
// the master (the kernel then holds the shell back) and asks again after every `wake`. `finishReading`
// lets it drain what is still buffered, whatever `shouldRead` says (until EIO, or until nothing
// arrived for a short while, since a background job may keep the slave open), then calls `onStop` and
// its own handler on the I/O thread. `close` stops the thread without draining, waits for it (unless
// called from it) and closes the descriptor; the destructor does the same. No handler may wait on the
// thread that calls `close`.
//
// Input never blocks the caller: `queueInput` copies each message whole into the queue, in pieces of
// at most `writingPieceBytes` (a message that fits the last piece waiting joins it, so many small
// messages share a piece), and the I/O thread writes them in order as the terminal takes them
// (non-blocking writes, waiting for POLLOUT), freeing each piece once it is written, so a program that
// reads slowly or not at all only makes the queue wait. The queue is counted by what its pieces keep
// (bytes and message starts, with their spare room; a piece at least its record and least blocks),
// from before the copy until they are freed, and
// never passes `inputQueueLimit`: a message that would take it past is refused whole; one that fits
// in a piece of its own is never refused for the room joining would take. Just before each message's
// part of a piece goes to the terminal, `onWriting` gets it and whether the terminal was
// at a silent prompt as the message's first byte went: taking input a line at a time without echoing
// it, as a password prompt does (a line editor turns echo off too, but reads key by key and echoes for
// itself), or settings that cannot be read (the master reports the slave's). A write that fails (EIO
// and the like) empties the queue and reports the error number to `onWriteFailed`; input queued after
// the I/O thread has stopped is dropped, since no shell is left to read it. `interruptInput` drops
// what is queued and what the terminal holds unread where the terminal's own interrupt key would; no
// byte of it is written after it returns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace pelko {

class TerminalMasterHandle {
  public:
    using DataHandler = std::function<void(std::span<const std::uint8_t>)>;

    struct Handlers {
        DataHandler onData;
        // Empty: always read.
        std::function<bool()> shouldRead;
        // After every `wake`.
        std::function<void()> onWake;
        // Once, when output has ended or drained (not after `close`), before `finishReading`'s handler.
        std::function<void()> onStop;
        // On the I/O thread; must not wait for the caller of `queueInput` or `close`.
        std::function<void(std::span<const std::uint8_t> message, bool silent)> onWriting;
        std::function<void(int error)> onWriteFailed;
    };

    // Far above anything a page pastes at once.
    static constexpr std::size_t inputQueueLimit = std::size_t{64} << 20;
    // No more than a read of output, so the log keeps its cap and `close` waits for one piece at most.
    static constexpr std::size_t writingPieceBytes = std::size_t{64} * 1024;

    // Takes ownership of `fd` (non-blocking).
    explicit TerminalMasterHandle(int fd);
    ~TerminalMasterHandle();
    TerminalMasterHandle(const TerminalMasterHandle&) = delete;
    TerminalMasterHandle& operator=(const TerminalMasterHandle&) = delete;

    // -1 once closed.
    int fd() const;
    // Starts the I/O thread; called at most once.
    void startReading(Handlers handlers);
    void startReading(DataHandler onData);
    // `onFinished` runs once the I/O thread has stopped: on that thread, or at once on the caller's
    // thread when it already has (or was never started).
    void finishReading(std::function<void()> onFinished);
    // Any thread: runs `onWake` on the I/O thread and asks `shouldRead` again.
    void wake();
    // Any thread. False, queueing nothing, when the bytes would take the queue past `inputQueueLimit`,
    // or what is held past `mostHeldMore` more than now (a caller's own bound over several queues).
    bool queueInput(std::span<const std::uint8_t> bytes, std::size_t mostHeldMore = SIZE_MAX);
    // Bytes held for input: what the queued pieces keep, the piece being written, and messages being
    // copied in; counted until they are freed.
    std::size_t queuedInputBytes() const;
    // Any thread: drops every message queued so far and what the terminal holds that no program has
    // read, where the terminal's own interrupt key would (ISIG on, NOFLSH off). Waits at most for one
    // piece that is being written. False when the settings keep the input, or the handle is closed.
    bool interruptInput();
    void close();

  private:
    // Holding the state's lock: joins `bytes` to the last piece waiting when it fits there and the
    // room it adds is at most `room`.
    bool joinLocked(std::span<const std::uint8_t> bytes, std::size_t room);

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pelko
