#pragma once
// CodexShimInstaller: makes every run of `codex` inside a terminal session announce its start and
// end in the output (OSC 633 markers). It writes a bash wrapper named "codex" into "codex-shims", a
// zsh .zshenv into "zsh-bootstrap" (both in the caches folder's "pelko" folder), and hands the
// terminal the environment that puts the wrapper first on PATH and points ZDOTDIR at the bootstrap
// folder. That .zshenv, the first file zsh reads there, gives ZDOTDIR back at once (the user's own
// value, or unset where they had none) with PELKO_ZDOTDIR_RESTORED=1, runs the system's zshenv again
// (its first run saw the bootstrap's ZDOTDIR) and sources the user's .zshenv; zsh then finds every
// later start-up file as a plain login shell does. The `codex` function and the wrapper's place in
// PATH are set right after the user's .zshenv and again before the first prompt, by a precmd that
// removes itself (none where the user has a precmd of their own). Nothing else of the bootstrap stays:
// its work runs in anonymous functions and loads no module, so the user's .zshenv finds the shell as
// a plain login shell has it, and the first prompt holds only the function, that PATH entry and
// PELKO_ZDOTDIR_RESTORED.
//
// Files are rewritten only when their content differs. The overrides are computed once and cached.
// Paths placed inside double quotes in the scripts are escaped for backslash, double quote, dollar
// and backtick, so no folder name can run code. The wrapper never takes the wrapper of a run above
// it (PELKO_CODEX_SHIM_CHAIN, another installation's included) for the real codex, and a chain of
// 17 wrappers ends with 127, so wrappers never run each other in a loop. Failures are not reported:
// a failed shim leaves the environment untouched, a failed bootstrap leaves ZDOTDIR alone. Both folders
// are used only where they are the user's alone (OwnFolder): one another user made, or others may
// write into, is said once in the journal and left alone, and the shell starts without the wrapper and
// the bootstrap (and without that folder on PATH or as ZDOTDIR, where the program's own environment
// named it). Main thread.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/Environment.hpp"

namespace pelko {

class CodexShimInstaller {
  public:
    // Null when there is no caches folder.
    static std::shared_ptr<CodexShimInstaller> create(
        const Environment& environment = Environment::process());
    // `appCacheFolder` is the caches folder's "pelko" folder.
    CodexShimInstaller(const std::filesystem::path& appCacheFolder, const Environment& environment);

    const std::filesystem::path& shimDirectory() const { return shimDirectory_; }
    const std::filesystem::path& zshBootstrapDirectory() const { return zshBootstrapDirectory_; }
    // ZDOTDIR as the program found it (a leading "~" expanded); none when unset or empty.
    const std::optional<std::string>& userZdotdir() const { return userZdotdir_; }

    std::map<std::string, std::string> environmentOverrides();
    std::error_code installCodexShim();
    bool prepareZshBootstrap();
    std::string makeCodexScript() const;
    // The bootstrap folder's .zshenv.
    std::string makeZshBootstrapFile() const;

    // Backslash, double quote, dollar and backtick get a backslash, so the text is literal inside "...".
    static std::string escapeForDoubleQuotes(const std::string& text);

  private:
    // The program's PATH without the entries that name `folder`; none when it names it nowhere.
    std::optional<std::string> pathWithout(const std::filesystem::path& folder) const;

    std::filesystem::path shimDirectory_;
    std::filesystem::path zshBootstrapDirectory_;
    std::optional<std::string> userZdotdir_;
    std::optional<std::string> programPath_;
    std::filesystem::path home_;
    // The program's ZDOTDIR named the bootstrap folder (started from a terminal whose shell had not
    // restored it).
    bool zdotdirNamesBootstrap_ = false;
    std::optional<std::map<std::string, std::string>> cachedOverrides_;
};

}  // namespace pelko
