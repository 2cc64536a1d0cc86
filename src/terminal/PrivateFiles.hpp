#pragma once
// Helpers for the terminal's private files (log and dumps hold typed input): folders are created
// 0700 and the logs' own files are opened through LogFile.
#include <filesystem>
#include <string_view>

namespace pelko::privatefiles {

// Creates the folder and missing parents with mode 0700. True when it exists as a folder afterwards.
bool ensureFolder(const std::filesystem::path& folder);
// Writes every byte, retrying on interruption.
bool writeAll(int fd, std::string_view bytes);

}  // namespace pelko::privatefiles
