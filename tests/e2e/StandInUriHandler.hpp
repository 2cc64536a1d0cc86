#pragma once
// The user's default handler for web and mail addresses, a stand-in of the test's own: a script that
// notes each address it is given, one a line. The application finds it through its XDG folders: the
// desktop entry in `<folder>/data/applications` (the fixture's data folder) and the choice of handler
// in `<folder>/config/mimeapps.list`, the configuration folder that `environment` names.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.hpp"

namespace pelko::test {

class StandInUriHandler {
  public:
    explicit StandInUriHandler(const std::filesystem::path& folder) : folder_(folder) {
        writeFile(folder / "handler.sh",
                  "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (folder / "opened.txt").string() + "'\n");
        std::filesystem::permissions(folder / "handler.sh", std::filesystem::perms::owner_all);
        writeFile(folder / "data/applications/pelko-test-handler.desktop",
                  "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=\"" +
                      (folder / "handler.sh").string() +
                      "\" %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                      "x-scheme-handler/mailto;\nNoDisplay=true\n");
        writeFile(folder / "config/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/http=pelko-test-handler.desktop\n"
                  "x-scheme-handler/https=pelko-test-handler.desktop\n"
                  "x-scheme-handler/mailto=pelko-test-handler.desktop\n");
    }

    // For the application's start.
    std::map<std::string, std::string> environment() const {
        return {{"XDG_CONFIG_HOME", (folder_ / "config").string()}};
    }

    // The addresses given so far, in order.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::istringstream text(readFile(folder_ / "opened.txt"));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

  private:
    std::filesystem::path folder_;
};

}  // namespace pelko::test
