/*
 * Turns each recorded pair of byte chunks into one JSON line appended to the session's
 * generation-0 file, doing all file work on the serial queue. `record` copies the bytes and posts
 * `writeLocked`, which checks the folder, encodes the line, rotates the session's files when the
 * line would overflow the current one, and prunes the oldest files when the folder would pass its
 * limit. `totalSizeBytes_` is a running count of the folder's dump bytes, kept by `cleanLocked`,
 * `removeFileLocked`, `recountLocked` and each successful write. Sequence numbers are per session
 * and live only in memory.
 */
#include "terminal/TerminalDebugDumpStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/Base64.hpp"
#include "platform/Json.hpp"
#include "platform/LogFile.hpp"
#include "platform/OwnFolder.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/XdgFolders.hpp"

namespace pelko {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, not characters: 119 ASCII bytes followed by a two-byte character leave a lone
// lead byte at the end of the head, so no preview is written for that chunk.
constexpr std::size_t previewLength = 120;

// Rejects any byte that cannot lead a sequence, truncated sequences, overlong forms, surrogates
// and values past 0x10FFFF; for example C0 80 decodes to 0, below the two-byte minimum 0x80, and
// fails.
bool isValidUtf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t lead = bytes[i];
        std::size_t length;
        std::uint32_t minimum;
        std::uint32_t codePoint;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, minimum = 0x80, codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, codePoint = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the span fails rather than reading past it.
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong example: E0 80 80 builds code point 0, under 0x800, so it is refused; ED A0 80
        // gives 0xD800, a surrogate.
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Only the first 120 bytes are checked, so a chunk that is valid UTF-8 overall still gets no
// preview when that cut splits a character.
std::optional<std::string> preview(std::span<const std::uint8_t> chunk) {
    auto head = chunk.subspan(0, std::min(chunk.size(), previewLength));
    if (!isValidUtf8(head)) return std::nullopt;
    return std::string(head.begin(), head.end());
}

}  // namespace

TerminalDebugDumpStore::TerminalDebugDumpStore(const fs::path& directory, TerminalDebugDumpPolicy policy,
                                               Clock clock)
    : directory_(directory.lexically_normal()),
      policy_(policy),
      clock_(std::move(clock)),
      queue_(std::make_shared<SerialQueue>("app.pelko.terminal.debugdump.store")) {
    // "/a/b/" keeps a trailing empty filename after normalising; stripping it to "/a/b" makes
    // lstat examine a link itself instead of following it through the slash.
    if (!directory_.empty() && !directory_.has_filename()) directory_ = directory_.parent_path();
}

std::shared_ptr<TerminalDebugDumpStore> TerminalDebugDumpStore::makeDefault() {
    const auto& folders = XdgFolders::process();
    if (folders.cacheHome.empty()) return nullptr;
    return std::make_shared<TerminalDebugDumpStore>(folders.appCache() / "terminal-dumps");
}

TerminalDebugDumpStore::~TerminalDebugDumpStore() = default;

void TerminalDebugDumpStore::performStartupMaintenance() {
    queue_->sync([this] { maintainLocked(false); });
}

bool TerminalDebugDumpStore::prepareForWriting() {
    bool usable = false;
    // Synchronous, so the answer reflects maintenance that has actually finished.
    queue_->sync([this, &usable] { usable = maintainLocked(true); });
    return usable;
}

void TerminalDebugDumpStore::record(const Uuid& sessionID, std::span<const std::uint8_t> raw,
                                    std::span<const std::uint8_t> normalized) {
    // Weak, so a queued write never keeps the store alive; the spans are copied because the
    // caller's buffers need not outlive this call.
    std::weak_ptr<TerminalDebugDumpStore> weak = weak_from_this();
    queue_->async([weak, sessionID, raw = std::vector<std::uint8_t>(raw.begin(), raw.end()),
                   normalized = std::vector<std::uint8_t>(normalized.begin(), normalized.end())] {
        if (auto store = weak.lock()) store->writeLocked(sessionID, raw, normalized);
    });
}

void TerminalDebugDumpStore::flush() {
    queue_->barrier();
}

// Splits the stem on dots, dropping empty pieces: "<uuid>" gives 0 and "<uuid>.2" gives 2; a
// non-UUID head, trailing text after the digits, or a third piece gives nothing.
std::optional<int> TerminalDebugDumpStore::generation(const fs::path& file) {
    std::string stem = file.stem().string();
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= stem.size()) {
        std::size_t dot = stem.find('.', start);
        if (dot == std::string::npos) dot = stem.size();
        if (dot > start) pieces.push_back(stem.substr(start, dot - start));
        start = dot + 1;
    }
    if (pieces.size() == 1 && Uuid::parse(pieces[0])) return 0;
    if (pieces.size() == 2 && Uuid::parse(pieces[0])) {
        int value = 0;
        const std::string& digits = pieces[1];
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc() && end == digits.data() + digits.size()) return value;
    }
    return std::nullopt;
}

fs::path TerminalDebugDumpStore::fileFor(const Uuid& sessionID, int generation) const {
    if (generation == 0) return directory_ / (sessionID.string() + ".jsonl");
    return directory_ / (sessionID.string() + "." + std::to_string(generation) + ".jsonl");
}

bool TerminalDebugDumpStore::validateDirectoryLocked(bool createIfNeeded) {
    // Runs before every write: a link is refused even when it leads to a folder, and only a missing
    // folder is created.
    struct stat info {};
    const bool found = lstat(directory_.c_str(), &info) == 0;
    if (found && !S_ISDIR(info.st_mode)) return false;
    if (!found && !createIfNeeded) return false;
    // Another user's folder, or one others may change, is never used: the dumps hold typed input.
    auto refusal = found ? OwnFolder::refusal(directory_) : OwnFolder::prepare(directory_);
    if (!refusal.empty()) {
        OwnFolder::sayRefused(directory_, refusal);
        return false;
    }
    if (found) return true;
    // Only a folder created just now reaches here; lstat confirms a folder really stands there,
    // and a new folder holds no dumps, so the count starts at zero.
    if (lstat(directory_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    totalSizeBytes_ = 0;
    return true;
}

bool TerminalDebugDumpStore::maintainLocked(bool createIfNeeded) {
    if (!validateDirectoryLocked(createIfNeeded)) {
        // Recorded so that `writeLocked` runs full maintenance again after a failure instead of
        // writing into an unchecked folder.
        isPrepared_ = false;
        return false;
    }
    isPrepared_ = true;
    cleanLocked();
    return true;
}

void TerminalDebugDumpStore::cleanLocked() {
    // One listing serves every rule and the recount: a file that cannot be removed still counts.
    auto limit = clock_().milliseconds() - static_cast<std::int64_t>(policy_.retentionInterval * 1000);
    totalSizeBytes_ = 0;
    for (const auto& file : dumpFilesLocked()) {
        auto number = generation(file.url);
        // Any .jsonl file can go by size or age, but only names that parse as a generation are
        // capped by count; with the default 3, "<uuid>.3.jsonl" is removed.
        bool unwanted = file.size > policy_.maxFileSizeBytes || file.modifiedAt.milliseconds() < limit ||
                        (number && *number >= policy_.maxFilesPerSession);
        std::error_code error;
        // A file already gone (remove returns false with no error) is skipped too, so it is not
        // counted.
        if (unwanted && (fs::remove(file.url, error) || !error)) continue;
        totalSizeBytes_ += file.size;
    }
    // After the per-file rules, the oldest files go until the whole folder fits.
    if (totalSizeBytes_ > policy_.maxDirectorySizeBytes) pruneDirectoryLocked(0, std::nullopt);
}

void TerminalDebugDumpStore::recountLocked() {
    totalSizeBytes_ = 0;
    for (const auto& file : dumpFilesLocked()) totalSizeBytes_ += file.size;
}

// Lists only visible regular files ending in ".jsonl"; lstat skips links, and an iteration error
// ends the listing with what was found so far.
std::vector<TerminalDebugDumpStore::DumpFile> TerminalDebugDumpStore::dumpFilesLocked() const {
    std::vector<DumpFile> files;
    std::error_code error;
    for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        std::string name = path.filename().string();
        if (name.empty() || name[0] == '.' || path.extension() != ".jsonl") continue;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        DumpFile file;
        file.url = path;
        file.size = static_cast<std::uint64_t>(info.st_size);
        file.modifiedAt = Date::fromMilliseconds(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 +
                                                 info.st_mtim.tv_nsec / 1000000);
        files.push_back(std::move(file));
    }
    return files;
}

// Unlike the listing, stat follows links; a missing file reads as 0, so an absent current file
// counts as empty.
std::uint64_t TerminalDebugDumpStore::sizeOfFileLocked(const fs::path& file) const {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

void TerminalDebugDumpStore::removeFileLocked(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error)) return;
    std::uint64_t size = sizeOfFileLocked(file);
    if (fs::remove(file, error)) {
        // Clamped at zero so a count that has fallen behind the disk never wraps around.
        totalSizeBytes_ = totalSizeBytes_ > size ? totalSizeBytes_ - size : 0;
    } else {
        // A failed remove leaves the count unknown, so it is rebuilt from disk.
        recountLocked();
    }
}

// Removes files oldest first, with the name breaking ties so the order is stable, until the total
// plus `reserving` fits; with a 512 MiB limit, a 511 MiB total and 2 MiB reserved, files go until
// at most 510 MiB remain.
void TerminalDebugDumpStore::pruneDirectoryLocked(std::uint64_t reserving,
                                                  const std::optional<fs::path>& excluding) {
    auto files = dumpFilesLocked();
    std::sort(files.begin(), files.end(), [](const DumpFile& a, const DumpFile& b) {
        if (a.modifiedAt != b.modifiedAt) return a.modifiedAt < b.modifiedAt;
        return a.url.filename().string() < b.url.filename().string();
    });
    for (const auto& file : files) {
        if (totalSizeBytes_ + reserving <= policy_.maxDirectorySizeBytes) break;
        // Skips the file about to be written so pruning never deletes it.
        if (excluding && file.url == *excluding) continue;
        removeFileLocked(file.url);
    }
}

// Shifts the series down one place, .1 to .2 and the current file to .1, after removing .2;
// generation 2 is fixed here, and `cleanLocked` removes any higher ones.
void TerminalDebugDumpStore::rotateLocked(const Uuid& sessionID) {
    removeFileLocked(fileFor(sessionID, 2));
    // Walks from the top down so each file moves into a place already emptied.
    for (int target = 2; target >= 1; --target) {
        fs::path below = fileFor(sessionID, target - 1);
        std::error_code error;
        if (!fs::exists(below, error)) continue;
        fs::path destination = fileFor(sessionID, target);
        fs::remove(destination, error);
        fs::rename(below, destination, error);
        // Renames stay within the folder and leave the total unchanged; only a failed step forces
        // a recount.
        if (error) recountLocked();
    }
    std::error_code ignored;
    // Leaves an empty generation-0 file standing once rotation is done.
    LogFile::openForAppend(fileFor(sessionID, 0), ignored);
}

void TerminalDebugDumpStore::writeLocked(const Uuid& sessionID, const std::vector<std::uint8_t>& raw,
                                         const std::vector<std::uint8_t>& normalized) {
    // The folder is checked on every write; if it has gone or changed, maintenance with creation
    // is tried once, and the chunk is dropped if that fails.
    if (!isPrepared_ || !validateDirectoryLocked(false)) {
        if (!maintainLocked(true)) return;
    }
    // Taken before encoding, so a chunk dropped later still uses its number and leaves a gap in
    // the sequence.
    std::int64_t sequence = sequenceBySession_[sessionID]++;

    std::string line;
    try {
        Json object = Json::object();
        object["ts"] = clock_().isoMilliseconds();
        object["sequence"] = sequence;
        object["rawBase64"] = base64::encode(std::span<const std::uint8_t>(raw));
        object["normalizedBase64"] = base64::encode(std::span<const std::uint8_t>(normalized));
        object["rawCount"] = raw.size();
        object["normalizedCount"] = normalized.size();
        if (auto text = preview(raw)) object["rawPreviewUTF8"] = *text;
        if (auto text = preview(normalized)) object["normalizedPreviewUTF8"] = *text;
        line = json::encode(object);
    } catch (const std::exception&) {
        return;
    }
    line.push_back('\n');
    std::uint64_t length = line.size();
    // A line longer than a whole file can never fit and is dropped.
    if (length > policy_.maxFileSizeBytes) return;

    fs::path target = fileFor(sessionID, 0);
    // Example: with a 32 MiB limit, a current file 100 bytes short of it and a 200-byte line, the
    // folder is cleaned and the files are rotated first.
    if (sizeOfFileLocked(target) + length > policy_.maxFileSizeBytes) {
        cleanLocked();
        rotateLocked(sessionID);
    }
    if (totalSizeBytes_ + length > policy_.maxDirectorySizeBytes) pruneDirectoryLocked(length, target);
    // If pruning could not make room, the chunk is dropped rather than breaking the folder limit.
    if (totalSizeBytes_ + length > policy_.maxDirectorySizeBytes) return;
    std::error_code error;
    UniqueFd fd = LogFile::openForAppend(target, error);
    // The count grows only when the whole line was written and the close succeeded.
    if (fd.valid() && LogFile::append(fd.get(), target, line) == line.size() && ::close(fd.release()) == 0)
        totalSizeBytes_ += length;
}

}  // namespace pelko
