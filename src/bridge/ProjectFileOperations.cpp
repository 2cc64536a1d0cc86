/*
 * Carries out the page's file requests inside one project root: reading a file into a content,
 * confirmation or error event, saving text over a file, and renaming an item within its folder.
 * Each public operation first normalises the page's path with ProjectPath, then opens the root as
 * a ProjectDirectory and resolves the path beneath it, so every later open, write or move works
 * relative to the folder descriptor that walk yielded. Reads check size twice, from the walk's
 * status before opening and from the bytes actually read, against the soft and hard limits. Saves
 * try an atomic replacement and fall back to an in-place write with a kept copy. Renames go
 * through the injected FileSystemRenaming seam, using a temporary name when only the letter case
 * changes.
 */
#include "bridge/ProjectFileOperations.hpp"

#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "bridge/BridgePayloads.hpp"
#include "bridge/FilePayloads.hpp"
#include "bridge/LinuxFileSystemRenaming.hpp"
#include "config/ProjectMetadata.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Base64.hpp"
#include "platform/InPlaceFile.hpp"
#include "platform/ProjectDirectory.hpp"
#include "platform/ProjectPath.hpp"
#include "platform/XdgFolders.hpp"

namespace fs = std::filesystem;

namespace pelko {

namespace {

// Event types the operations answer with; a read gives content, confirm or error, a save gives
// saved or error, and a successful rename gives renamed then explorer-changed.
constexpr const char* kContentEvent = "project/file/content";
constexpr const char* kConfirmEvent = "project/file/confirm";
constexpr const char* kErrorEvent = "project/file/error";
constexpr const char* kSavedEvent = "project/file/saved";
constexpr const char* kRenamedEvent = "project/file/renamed";
constexpr const char* kExplorerChangedEvent = "project/explorer/changed";

// Shared by the three early "project missing" answers; only the rename one adds a code.
constexpr const char* kRootMissingMessage = "プロジェクトのルートが見つかりませんでした";

// The four ways a read can fail, each turned into one fixed message; read errors carry no code.
enum class ReadError { invalidPath, notFound, directory, unreadable };

std::string readErrorMessage(ReadError error) {
    switch (error) {
        case ReadError::invalidPath:
            return "無効なパスです";
        case ReadError::notFound:
            return "ファイルが見つかりませんでした";
        case ReadError::directory:
            return "ディレクトリは表示できません";
        case ReadError::unreadable:
            return "ファイルをテキストとして読み込めませんでした";
    }
    // Reached only for a value outside the enumerators, which then gets an empty message.
    return {};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes) {
    // Lead bytes 0xC0 and 0xC1 fall to the final else because they could only start overlong
    // two-byte forms, and 0xF5 upward because they would exceed U+10FFFF.
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the bytes is invalid.
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Rejects overlong three- and four-byte forms and surrogates; for example E0 80 80 decodes
        // to 0 with length 3, below 0x800, and ED A0 80 decodes to 0xD800, a surrogate.
        if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Takes each byte as the code point of the same value, so the result is always valid UTF-8 and a
// read never fails on undecodable text; 0xE9 becomes C3 A9. The reserve is only an estimate: text
// with many high bytes grows past it.
std::string latin1ToUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 4);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// LF, VT, FF, CR, NEL and the line and paragraph separators.
bool isNewline(std::uint32_t cp) {
    return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// The newlines plus tab, space, no-break space and the Unicode space separators; used to trim a
// new name.
bool isWhitespaceOrNewline(std::uint32_t cp) {
    return isNewline(cp) || cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Code points of valid UTF-8 text with their byte offsets; invalid text yields nothing.
std::vector<std::pair<std::size_t, std::uint32_t>> codePoints(std::string_view text) {
    // Empty both for invalid and for empty text, so callers treat an empty result as "fall back to
    // bytes".
    std::vector<std::pair<std::size_t, std::uint32_t>> result;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return result;
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (const char* p = begin; p < end; p = g_utf8_next_char(p))
        result.emplace_back(static_cast<std::size_t>(p - begin), g_utf8_get_char(p));
    return result;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    auto points = codePoints(text);
    if (points.empty()) return std::string(text);
    std::size_t first = 0;
    while (first < points.size() && isWhitespaceOrNewline(points[first].second)) ++first;
    // All whitespace trims to empty, which renameItem answers as a missing name.
    if (first == points.size()) return {};
    std::size_t last = points.size();
    while (last > first && isWhitespaceOrNewline(points[last - 1].second)) --last;
    const std::size_t from = points[first].first;
    // The end is the byte offset of the first trimmed code point, or the text's end when none was
    // trimmed.
    const std::size_t to = last < points.size() ? points[last].first : text.size();
    return std::string(text.substr(from, to - from));
}

// Slash, backslash and colon are refused as bytes; newlines are refused as code points, or, for
// invalid UTF-8, as the ASCII newline bytes only.
bool containsForbiddenNameCharacter(std::string_view name) {
    if (name.find_first_of("/\\:") != std::string_view::npos) return true;
    auto points = codePoints(name);
    if (points.empty()) return name.find_first_of("\n\v\f\r") != std::string_view::npos;
    for (const auto& point : points)
        if (isNewline(point.second)) return true;
    return false;
}

// Compares Unicode case folds; invalid UTF-8 on either side is never equal, so such a rename is
// never treated as case-only and an existing destination stays a conflict.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (!g_utf8_validate(a.data(), static_cast<gssize>(a.size()), nullptr) ||
        !g_utf8_validate(b.data(), static_cast<gssize>(b.size()), nullptr))
        return false;
    // Both folded strings are allocated by GLib and freed below once compared.
    gchar* foldedA = g_utf8_casefold(a.data(), static_cast<gssize>(a.size()));
    gchar* foldedB = g_utf8_casefold(b.data(), static_cast<gssize>(b.size()));
    const bool equal = std::string_view(foldedA) == std::string_view(foldedB);
    g_free(foldedA);
    g_free(foldedB);
    return equal;
}

// Read and save errors pass no code; rename errors always pass a "rename_..." code.
BridgeEvent fileError(const Uuid& projectId, const std::string& path, std::string message,
                      std::optional<std::string> code = std::nullopt) {
    return {kErrorEvent, FileErrorPayload{projectId, path, std::move(message), std::move(code)}.toJson()};
}

// Outcome of the size tests shared by the checks before and after reading.
std::optional<BridgeEvent> sizeAnswer(const Uuid& projectId, const std::string& path, std::int64_t size,
                                      bool allowLargeFile) {
    // The hard limit is tested first, so allowLargeFile never lets a file above it through; the
    // comparisons are strict, so a size equal to a limit passes. Between the limits without
    // permission the page is asked to confirm; nullopt means go on.
    if (size > ProjectFileOperations::hardLimitBytes)
        return fileError(projectId, path,
                         ProjectFileOperations::tooLargeMessage(size, ProjectFileOperations::hardLimitBytes));
    if (size > ProjectFileOperations::softLimitBytes && !allowLargeFile)
        return BridgeEvent{kConfirmEvent, FileConfirmationPayload{projectId, path, size,
                                                                  ProjectFileOperations::softLimitBytes,
                                                                  ProjectFileOperations::hardLimitBytes}
                                              .toJson()};
    return std::nullopt;
}

}  // namespace

// The renaming seam is kept for renameItem; keptCopies is handed to every in-place save.
ProjectFileOperations::ProjectFileOperations(std::shared_ptr<FileSystemRenaming> renaming,
                                             fs::path keptCopies)
    : renaming_(std::move(renaming)), keptCopies_(std::move(keptCopies)) {}

// Delegates with the default kept-copies folder from the header's default argument.
ProjectFileOperations::ProjectFileOperations()
    : ProjectFileOperations(std::make_shared<LinuxFileSystemRenaming>()) {}

fs::path ProjectFileOperations::defaultKeptCopies() {
    return XdgFolders::process().appData() / "interrupted-saves";
}

// stat follows links, so a root that is a link to a folder is accepted; an empty resolved path is
// refused before stat.
std::optional<fs::path> ProjectFileOperations::projectRoot(const std::string& rootPath) const {
    fs::path root = ProjectMetadata::resolveRootFolder(rootPath);
    struct stat info {};
    if (root.empty() || stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return root;
}

std::optional<std::string> ProjectFileOperations::sanitize(std::string_view relativePath) {
    return ProjectPath::normalize(relativePath);
}

// extension() includes the dot, which is erased; only ASCII letters are lower-cased. Example:
// "Logo.PNG" gives ".PNG", then "png", then "image/png". A path with no extension is text.
std::optional<std::string> ProjectFileOperations::imageMimeType(const fs::path& path) {
    std::string extension = path.extension().string();
    if (extension.empty()) return std::nullopt;
    extension.erase(0, 1);
    for (char& ch : extension)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "gif") return "image/gif";
    if (extension == "bmp") return "image/bmp";
    if (extension == "webp") return "image/webp";
    if (extension == "svg") return "image/svg+xml";
    if (extension == "ico") return "image/x-icon";
    return std::nullopt;
}

// Sizes below 100 MB show one decimal with ".0" dropped: 1.25 MB gives tenths nearbyint(12.5) =
// 12, shown "1.2"; 2.0 MB gives 20, shown "2". Sizes from 100 MB show whole MB, as does the limit.
std::string ProjectFileOperations::tooLargeMessage(std::int64_t fileSize, std::int64_t maxBytes) {
    constexpr double kMegabyte = 1048576.0;
    const double size = static_cast<double>(fileSize) / kMegabyte;
    const double limit = static_cast<double>(maxBytes) / kMegabyte;
    // nearbyint rounds half to even in the default rounding mode.
    char sizeText[64];
    if (size < 100) {
        const auto tenths = static_cast<long long>(std::nearbyint(size * 10));
        if (tenths % 10 == 0)
            std::snprintf(sizeText, sizeof sizeText, "%lld", tenths / 10);
        else
            std::snprintf(sizeText, sizeof sizeText, "%lld.%lld", tenths / 10, tenths % 10);
    } else {
        std::snprintf(sizeText, sizeof sizeText, "%.0f", std::nearbyint(size));
    }
    char limitText[64];
    std::snprintf(limitText, sizeof limitText, "%.0f", std::nearbyint(limit));
    return std::string("このファイルは約 ") + sizeText + "MB あり、上限の " + limitText +
           "MB を超えているため開けません。サイズを削減するか、外部エディタをご利用ください。";
}

// Validates the path, resolves it under the root, opens it without following a final link, checks
// kind and size, reads at most one byte past the hard limit, then answers with base64 image
// content or text.
BridgeEvent ProjectFileOperations::readFile(const Uuid& projectId, const fs::path& root,
                                            const std::string& relativePath, bool allowLargeFile) const {
    auto fail = [&](ReadError error) { return fileError(projectId, relativePath, readErrorMessage(error)); };

    const auto relative = sanitize(relativePath);
    // A path that ProjectPath::namesNoItem reports is refused even though it normalises.
    if (!relative || ProjectPath::namesNoItem(relativePath)) return fail(ReadError::invalidPath);
    const auto directory = ProjectDirectory::open(root);
    if (!directory) return fail(ReadError::notFound);

    // The item is opened by name in the folder the walk yielded; when it was swapped for a link since
    // the walk looked at it, O_NOFOLLOW refuses it and the walk runs again.
    UniqueFd fd;
    struct stat opened {};
    // Only ELOOP retries the walk, for attempts 0 to 8; a ninth ELOOP, or any other open failure,
    // reports the file unreadable.
    for (int attempt = 0; !fd.valid(); ++attempt) {
        ResolveError error;
        const auto entry = directory->resolve(*relative, ProjectDirectory::FinalLink::follow, error);
        if (!entry)
            return fail(error.code == ResolveError::Code::outside ? ReadError::invalidPath
                                                                  : ReadError::notFound);
        // A walk that ends on a name with no item reports not found.
        if (!entry->status) return fail(ReadError::notFound);
        if (S_ISDIR(entry->status->st_mode)) return fail(ReadError::directory);
        // Opening a FIFO or a device could block the file queue or have side effects.
        if (!S_ISREG(entry->status->st_mode)) return fail(ReadError::unreadable);
        // Size comes from the walk's status, so a file already too large, or needing confirmation,
        // is never opened.
        if (auto answer = sizeAnswer(projectId, relativePath, entry->status->st_size, allowLargeFile))
            return *answer;
        fd = ProjectDirectory::openItem(*entry, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!fd.valid() && (errno != ELOOP || attempt == 8)) return fail(ReadError::unreadable);
    }
    // The opened descriptor is checked again, since the item may have changed between the walk and
    // the open.
    if (fstat(fd.get(), &opened) != 0) return fail(ReadError::unreadable);
    if (S_ISDIR(opened.st_mode)) return fail(ReadError::directory);
    if (!S_ISREG(opened.st_mode)) return fail(ReadError::unreadable);

    // One byte past the hard limit is enough to know a growing file is too large. Room for the whole
    // file up front keeps a large read at its own size instead of doubling its buffer as it grows.
    std::string bytes;
    // Capped at the hard limit, so a huge or wrongly sized file cannot reserve more.
    bytes.reserve(static_cast<std::size_t>(std::min(opened.st_size, static_cast<off_t>(hardLimitBytes))));
    // Reading hard limit plus one byte is enough to tell that a file grew past the limit.
    if (!ProjectDirectory::readUpTo(fd.get(), static_cast<std::size_t>(hardLimitBytes) + 1, bytes))
        return fail(ReadError::unreadable);
    auto bytesRead = static_cast<std::int64_t>(bytes.size());
    // When the cap was hit, the fstat size is used if larger, so the message shows the file's real
    // size rather than the hard limit plus one.
    if (bytesRead > hardLimitBytes && fstat(fd.get(), &opened) == 0)
        bytesRead = std::max(bytesRead, opened.st_size);
    // A file that grew past the soft limit after the first check still asks for confirmation.
    if (auto answer = sizeAnswer(projectId, relativePath, bytesRead, allowLargeFile)) return *answer;

    // Images are chosen by the requested path's extension, not by content, and sent as base64 with
    // their MIME type.
    if (auto mimeType = imageMimeType(*relative))
        return {kContentEvent,
                FileContentPayload{projectId, relativePath, base64::encode(std::string_view(bytes)), "base64",
                                   *mimeType}
                    .toJson()};
    // Valid UTF-8 is moved as is; anything else is reinterpreted byte by byte as Latin-1.
    std::string text = isValidUtf8(bytes) ? std::move(bytes) : latin1ToUtf8(bytes);
    return {kContentEvent, FileContentPayload{projectId, relativePath, std::move(text)}.toJson()};
}

// Validates the path, resolves it under the root following a final link inside, refuses
// non-regular items and unwritable files, then writes atomically or, failing that, in place.
BridgeEvent ProjectFileOperations::saveFile(const Uuid& projectId, const fs::path& root,
                                            const std::string& relativePath, std::string_view content) const {
    auto invalidPath = [&] { return fileError(projectId, relativePath, "保存パスが不正です"); };
    auto failedWith = [&](const std::error_code& error) {
        return fileError(projectId, relativePath, "保存に失敗しました: " + error.message());
    };
    auto failed = [&](int error) { return failedWith({error, std::generic_category()}); };

    const auto relative = sanitize(relativePath);
    if (!relative || ProjectPath::namesNoItem(relativePath)) return invalidPath();
    int openError = 0;
    // openError receives the reason the root could not be opened, reported as a system error.
    const auto directory = ProjectDirectory::open(root, &openError);
    if (!directory) return failed(openError);

    // A link as the last component is written through to the file it names inside the project (or
    // creates that file when it dangles inside); one leading out refuses the save.
    ResolveError error;
    const auto entry = directory->resolve(*relative, ProjectDirectory::FinalLink::follow, error);
    if (!entry) {
        if (error.code == ResolveError::Code::outside) return invalidPath();
        // A walk failure with no system error is reported as ENOENT.
        return failed(error.systemError ? error.systemError : ENOENT);
    }
    // A final name of "." means the path ends on a folder rather than an item in one. An entry
    // without status is a file not yet made, which the write creates.
    if (entry->name == ".") return failed(EISDIR);
    // Replacing a FIFO, socket or device node with a regular file would break whoever uses it; the
    // page cannot have read one either.
    if (entry->status && !S_ISREG(entry->status->st_mode) && !S_ISDIR(entry->status->st_mode))
        return failed(EINVAL);
    // Renaming over the file needs only the folder's permission; the file's own is what a plain write
    // meets. The kernel answers for it as it would for an open for writing (mode, ACLs, read-only
    // mounts, immutable files), without opening the file.
    if (entry->status && S_ISREG(entry->status->st_mode) &&
        faccessat(entry->folder.get(), entry->name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != ENOENT)
        return failed(errno);

    // The temporary file is created in the folder the walk yielded, so it stays inside too, and a
    // file written in place is opened there by its name.
    AtomicWriteOptions options;
    // Missing folders are never created; onlyTheSame makes the atomic writer give up with
    // notTheSame where a replacement would not come out the same.
    options.createParents = false;
    options.onlyTheSame = true;
    auto writeError = writeFileAtomicallyAt(entry->folder.get(), entry->name, content, options);
    // Only that answer falls back to the in-place write; any other atomic failure is reported as
    // is.
    if (writeError == AtomicWriteError::notTheSame)
        writeError = writeFileInPlaceAt(entry->folder.get(), entry->name, content, keptCopies_);
    if (writeError) return failedWith(writeError);
    return {kSavedEvent, FileSavedPayload{projectId, relativePath}.toJson()};
}

// Checks both paths, requires the destination in the source's folder, validates the trimmed new
// name, then moves the item by name inside the folder descriptor, never replacing an existing
// item.
RenameOutcome ProjectFileOperations::renameItem(const Uuid& projectId, const fs::path& root,
                                                const std::string& fromPath,
                                                const std::string& toPath) const {
    auto failure = [&](const std::string& path, std::string message, const char* code) {
        RenameOutcome outcome;
        outcome.events.push_back(fileError(projectId, path, std::move(message), std::string(code)));
        return outcome;
    };

    const auto source = sanitize(fromPath);
    // An empty source names the root itself, which cannot be renamed.
    if (!source || source->empty())
        return failure(fromPath, "リネーム対象のパスが不正です", "rename_invalid_path");
    const std::string& from = *source;
    auto invalidSource = [&] { return failure(from, "リネーム対象のパスが不正です", "rename_invalid_path"); };
    auto invalidDestination = [&] {
        return failure(from, "移動先のパスが不正です", "rename_invalid_destination");
    };
    auto invalidName = [&](const char* message) { return failure(from, message, "rename_invalid_name"); };

    const auto destination = sanitize(toPath);
    if (!destination || ProjectPath::namesNoItem(toPath)) return invalidDestination();
    // The new name is the last component as the page sent it ("docs/.." names "..", refused as a
    // name below); its folder must be the source's once normalised.
    std::string_view sentTo = toPath;
    while (sentTo.ends_with('/')) sentTo.remove_suffix(1);
    // Example: "docs/a.txt" to "docs/b.txt/" strips to "docs/b.txt"; both folders are "docs", so
    // it passes, while "src/b.txt" is refused as an invalid destination.
    const std::string folder(ProjectPath::folderOf(from));
    const auto destinationFolder = sanitize(ProjectPath::folderOf(sentTo));
    if (!destinationFolder || *destinationFolder != folder) return invalidDestination();

    // Surrounding whitespace and newlines are trimmed, so " b.txt " becomes "b.txt".
    const std::string name = trimWhitespaceAndNewlines(ProjectPath::nameOf(sentTo));
    if (name.empty()) return invalidName("名前を入力してください");
    if (name == "." || name == "..") return invalidName("この名前は使用できません");
    if (containsForbiddenNameCharacter(name)) return invalidName("名前に使用できない文字が含まれています");

    // The name is joined to the folder and normalised again; the result must be non-empty and
    // still in the same folder.
    const auto rebuilt = sanitize(ProjectPath::join(folder, name));
    // A name such as "~" is refused rather than taken for the home folder.
    if (!rebuilt || rebuilt->empty() || ProjectPath::folderOf(*rebuilt) != folder)
        return invalidDestination();
    const std::string& to = *rebuilt;

    auto notFound = [&] { return failure(from, "対象が見つかりません", "rename_not_found"); };
    const auto directory = ProjectDirectory::open(root);
    if (!directory) return notFound();
    // The folder is walked once; both names are then used inside the folder descriptor it yields.
    ResolveError error;
    // The final link is kept, so a link is renamed itself rather than what it points at.
    const auto entry = directory->resolve(from, ProjectDirectory::FinalLink::keep, error);
    if (!entry) return error.code == ResolveError::Code::outside ? invalidSource() : notFound();
    const int folderFd = entry->folder.get();
    const std::string sourceName(ProjectPath::nameOf(from));
    const std::string destinationName(ProjectPath::nameOf(to));

    // Identities come from the seam; a source that vanished since the walk is not found.
    const auto sourceIdentity = renaming_->itemIdentity(folderFd, sourceName);
    if (!sourceIdentity) return notFound();
    // A link to a folder inside reports "folder"; what a link leading out points at is never looked at.
    ResolveError ignored;
    // Followed only to tell folder from file for the reply; any failure leaves it reported as a
    // file.
    const auto target = directory->resolve(from, ProjectDirectory::FinalLink::follow, ignored);
    const bool isFolder = target && target->status && S_ISDIR(target->status->st_mode);

    auto success = [&] {
        RenameOutcome outcome;
        outcome.renamed = true;
        outcome.events.push_back(
            {kRenamedEvent, FileRenamedPayload{projectId, from, to, isFolder ? "folder" : "file"}.toJson()});
        outcome.events.push_back(
            {kExplorerChangedEvent, ExplorerChangedPayload{projectId.string(), {folder}, false}.toJson()});
        return outcome;
    };
    auto failedMove = [&](std::error_code error) {
        return failure(from, "リネームに失敗しました: " + error.message(), "rename_failed");
    };

    // A rename to the same normalised path, such as one differing only by trimmed whitespace,
    // succeeds without touching the file system.
    if (to == from) return success();

    const auto destinationIdentity = renaming_->itemIdentity(folderFd, destinationName);
    // On a case-insensitive volume both names reach the same item; moving straight onto it would
    // be refused as a conflict, so the item passes through a temporary name.
    const bool caseOnly =
        equalIgnoringCase(to, from) && destinationIdentity && *destinationIdentity == *sourceIdentity;
    if (destinationIdentity && !caseOnly)
        return failure(from, "同名の項目が既に存在します", "rename_conflict");

    if (caseOnly) {
        // Cut short when needed so that the temporary name fits NAME_MAX whatever the new name.
        const std::string suffix = ".rename-" + Uuid::random().string();
        // Example: with a suffix of s bytes, the new name is cut to NAME_MAX minus s bytes before
        // the suffix is added.
        const std::string temporaryName = destinationName.substr(0, NAME_MAX - suffix.size()) + suffix;
        if (auto error = renaming_->moveItemNoReplace(folderFd, sourceName, temporaryName))
            return failedMove(error);
        // If the second move fails, moving back to the source name is attempted and its result
        // ignored; the reported error is the second move's.
        if (auto error = renaming_->moveItemNoReplace(folderFd, temporaryName, destinationName)) {
            renaming_->moveItemNoReplace(folderFd, temporaryName, sourceName);
            return failedMove(error);
        }
        return success();
    }
    // The move refuses to replace, so an item created at the destination after the identity check
    // is never overwritten.
    if (auto error = renaming_->moveItemNoReplace(folderFd, sourceName, destinationName))
        return failedMove(error);
    return success();
}

// Used when the encoded content of a read exceeds what can be sent; no code.
BridgeEvent ProjectFileOperations::readTooLargeToSend(const Uuid& projectId, const std::string& path) {
    return fileError(projectId, path,
                     "このファイルは制御文字を多く含み、表示用のデータが上限を超えるため開けません。"
                     "外部エディタをご利用ください。");
}

BridgeEvent ProjectFileOperations::readProjectMissing(const Uuid& projectId, const std::string& path) {
    return fileError(projectId, path, kRootMissingMessage);
}

BridgeEvent ProjectFileOperations::saveProjectMissing(const Uuid& projectId, const std::string& path) {
    return fileError(projectId, path, kRootMissingMessage);
}

// Unlike the read and save answers, this carries a rename code like every other rename failure.
BridgeEvent ProjectFileOperations::renameProjectMissing(const Uuid& projectId, const std::string& path) {
    return fileError(projectId, path, kRootMissingMessage, "rename_invalid_project");
}

}  // namespace pelko
