#pragma once
// An X display of the test's own (Xvfb), so that no other window takes its keys and its keyboard
// layout can be changed. It never resets itself (`-noreset`): a reset would drop a layout set with
// setxkbmap once the last client has left. Stopped when the object goes away.
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "e2e/PelkoProcess.hpp"

namespace pelko::test {

class PrivateXServer {
  public:
    // `folder` holds the server's messages. `display()` stays empty when no server came up.
    explicit PrivateXServer(const std::filesystem::path& folder) {
        if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
        const auto messages = folder / "xvfb.txt";
        server_ =
            std::make_unique<PelkoProcess>("/usr/bin/Xvfb",
                                           std::vector<std::string>{"-displayfd", "1", "-noreset", "-screen",
                                                                    "0", "1280x800x24", "-nolisten", "tcp"},
                                           std::map<std::string, std::string>{}, messages);
        // The server's own messages share the file (another server starting at the same moment makes
        // some); the display it announces is the whole line of digits.
        std::string number;
        waitFor(
            [&] {
                std::istringstream lines(readFile(messages));
                for (std::string line; std::getline(lines, line) && !lines.eof();) {
                    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                        number = line;
                }
                return !number.empty();
            },
            std::chrono::seconds(30));
        if (!number.empty()) display_ = ":" + number;
    }

    const std::string& display() const { return display_; }

  private:
    std::unique_ptr<PelkoProcess> server_;
    std::string display_;
};

}  // namespace pelko::test
