#pragma once
// The IBus input method daemon for one test's display, with the folders and settings of that test
// alone: its address file under the test's configuration folder, its settings in a key file
// (GSETTINGS_BACKEND=keyfile) rather than the session's dconf, which tests running at the same time
// share. Engines are started with Debian's own programs first on the PATH. Stopped when the object
// goes away.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "e2e/PelkoProcess.hpp"

namespace pelko::test {

class IBusDaemon {
  public:
    // What the daemon, its command-line tool and an application that should find it all need.
    static std::map<std::string, std::string> environment(const std::filesystem::path& folder,
                                                          const std::string& display) {
        return {{"DISPLAY", display},
                {"HOME", (folder / "home").string()},
                {"XDG_CONFIG_HOME", (folder / "config").string()},
                {"XDG_CACHE_HOME", (folder / "cache").string()},
                {"GSETTINGS_BACKEND", "keyfile"}};
    }

    static bool installed() { return std::filesystem::exists("/usr/bin/ibus-daemon"); }

    // The settings of IBus and its engines, written before the daemon starts. `preloadEngines`: the
    // engines IBus has enabled, as its set-up tool stores them (a GVariant text such as
    // "['xkb:jp::jpn', 'anthy']"). Anthy starts in hiragana, as Japanese users set it up (its own
    // default is Latin input).
    static void writeSettings(const std::filesystem::path& folder, const std::string& preloadEngines = "[]") {
        writeFile(folder / "config/glib-2.0/settings/keyfile",
                  "[desktop/ibus/general]\npreload-engines=" + preloadEngines +
                      "\n\n[org/freedesktop/ibus/engine/anthy/common]\ninput-mode=0\n");
    }

    IBusDaemon(const std::filesystem::path& folder, const std::string& display)
        : folder_(folder), environment_(environment(folder, display)) {
        auto env = environment_;
        env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
        daemon_ = std::make_unique<PelkoProcess>(
            "/usr/bin/ibus-daemon", std::vector<std::string>{"--single", "--emoji-extension=disable"}, env,
            folder / "ibus-daemon.txt");
    }
    ~IBusDaemon() { stop(); }
    IBusDaemon(const IBusDaemon&) = delete;
    IBusDaemon& operator=(const IBusDaemon&) = delete;

    void stop() {
        if (!daemon_) return;
        daemon_.reset();
        // A later daemon must not be taken for this one.
        std::filesystem::remove_all(folder_ / "config/ibus/bus");
    }

    // Makes `engine` the global engine once the daemon answers; false when it never did.
    bool setEngine(const std::string& engine, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitFor(
            [&] {
                run("engine " + engine);
                return this->engine() == engine;
            },
            timeout);
    }
    std::string engine() const {
        auto output = run("engine").value_or("");
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
        return output;
    }

  private:
    std::optional<std::string> run(const std::string& arguments) const {
        std::string command = "env PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        for (const auto& [name, value] : environment_) command += " '" + name + "=" + value + "'";
        return commandOutput(command + " ibus " + arguments);
    }

    std::filesystem::path folder_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<PelkoProcess> daemon_;
};

}  // namespace pelko::test
