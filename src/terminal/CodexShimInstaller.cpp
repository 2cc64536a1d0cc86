/*
 * Installs a bash wrapper named codex in a per-user cache folder, and works out the PATH and
 * ZDOTDIR values that put it in front of the real codex in terminals started from here.
 * environmentOverrides prepares the folders, writes the wrapper and a zsh bootstrap .zshenv, and
 * caches its answer after the first call. The wrapper searches PATH for the real codex while
 * skipping every wrapper folder in its chain, prints a marker before the run and one with the exit
 * status after it, and passes its arguments through. The bootstrap restores the user's ZDOTDIR,
 * reruns the system and user start-up files as a plain shell would, and puts the wrapper's folder
 * and a codex function back afterwards. Each file is rewritten only when its content differs.
 */
#include "terminal/CodexShimInstaller.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/OwnFolder.hpp"
#include "platform/XdgFolders.hpp"

namespace pelko {

namespace fs = std::filesystem;

namespace {

// Where Debian's zsh reads its system-wide files.
constexpr const char* systemZshenv = "/etc/zsh/zshenv";

// True only when the file reads back and matches exactly. Any read failure counts as a difference,
// so the file is written.
bool hasContent(const fs::path& file, const std::string& expected) {
    std::string existing;
    return !readWholeFile(file, existing) && existing == expected;
}

// The mode is set again after the write, with replace, so the file ends with exactly `mode`
// whatever the write left. A failure there is returned even though the content was written.
std::error_code writeWithMode(const fs::path& file, const std::string& text, fs::perms mode) {
    AtomicWriteOptions options;
    options.newFileMode = static_cast<mode_t>(mode);
    if (auto error = writeFileAtomically(file, text, options)) return error;
    std::error_code error;
    fs::permissions(file, mode, fs::perm_options::replace, error);
    return error;
}

}  // namespace

std::shared_ptr<CodexShimInstaller> CodexShimInstaller::create(const Environment& environment) {
    auto folders = XdgFolders::from(environment);
    // Without a cache home there is no installer, and callers get null.
    if (folders.cacheHome.empty()) return nullptr;
    return std::make_shared<CodexShimInstaller>(folders.appCache(), environment);
}

CodexShimInstaller::CodexShimInstaller(const fs::path& appCacheFolder, const Environment& environment)
    : shimDirectory_(appCacheFolder / "codex-shims"),
      zshBootstrapDirectory_(appCacheFolder / "zsh-bootstrap"),
      programPath_(environment.nonEmpty("PATH")),
      home_(XdgFolders::from(environment).home) {
    // The comparison appends "/" and normalizes both sides, so "/c/zsh-bootstrap",
    // "/c/zsh-bootstrap/" and "/c//zsh-bootstrap" all count as the bootstrap folder. In that case
    // userZdotdir_ stays empty, and the bootstrap unsets ZDOTDIR.
    if (auto zdotdir = environment.nonEmpty("ZDOTDIR")) {
        std::string expanded = expandTilde(*zdotdir, home_);
        // A program started where the bootstrap still held ZDOTDIR: the user's files are not in there.
        if ((fs::path(expanded) / "").lexically_normal() != (zshBootstrapDirectory_ / "").lexically_normal())
            userZdotdir_ = std::move(expanded);
        else
            zdotdirNamesBootstrap_ = true;
    }
}

std::string CodexShimInstaller::escapeForDoubleQuotes(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') result.push_back('\\');
        result.push_back(c);
    }
    return result;
}

std::map<std::string, std::string> CodexShimInstaller::environmentOverrides() {
    // The first answer is kept even when it is empty, so a failed install is not retried in later
    // terminals.
    if (cachedOverrides_) return *cachedOverrides_;
    std::map<std::string, std::string> overrides;
    // Only folders of the user's alone: another user's wrapper folder would run their programs in
    // every terminal, and their bootstrap would be zsh's first start-up file (OwnFolder says why once).
    const bool shimFolder = OwnFolder::ready(shimDirectory_);
    const bool installed = shimFolder && !installCodexShim();
    // PATH "/usr/bin" becomes "/c/codex-shims:/usr/bin". With no PATH set, it is the wrapper
    // folder alone. A usable folder where the install failed leaves PATH as inherited.
    if (installed) {
        overrides["PATH"] =
            programPath_ ? shimDirectory_.string() + ":" + *programPath_ : shimDirectory_.string();
    } else if (!shimFolder) {
        // A program started from a terminal of an earlier run may hold the folder on its PATH.
        if (auto path = pathWithout(shimDirectory_)) overrides["PATH"] = *path;
    }
    // Without the wrapper the bootstrap folder is only looked at, never made.
    bool bootstrapFolder = false;
    // With the wrapper installed, the folder may be created. Otherwise only a refusal is checked,
    // and no refusal counts as usable.
    if (installed) {
        bootstrapFolder = OwnFolder::ready(zshBootstrapDirectory_);
    } else if (auto refusal = OwnFolder::refusal(zshBootstrapDirectory_); !refusal.empty()) {
        OwnFolder::sayRefused(zshBootstrapDirectory_, refusal);
    } else {
        bootstrapFolder = true;
    }
    // ZDOTDIR points at the bootstrap only when the wrapper, the folder and its .zshenv are all in
    // place.
    if (installed && bootstrapFolder && prepareZshBootstrap())
        overrides["ZDOTDIR"] = zshBootstrapDirectory_.string();
    else if (!bootstrapFolder && zdotdirNamesBootstrap_)
        overrides["ZDOTDIR"] = home_.string();  // zsh reads the same files as with no ZDOTDIR
    cachedOverrides_ = overrides;
    return overrides;
}

// Splits PATH at colons and keeps every entry, empty ones included, in order, except those equal
// to `folder` after adding "/" and normalizing. For example, "/c/codex-shims/:/usr/bin:" gives
// "/usr/bin:". It returns nothing when PATH is unset, nothing was dropped, or nothing is left.
std::optional<std::string> CodexShimInstaller::pathWithout(const fs::path& folder) const {
    if (!programPath_) return std::nullopt;
    const auto spelled = (folder / "").lexically_normal();
    std::string kept;
    bool dropped = false;
    bool first = true;
    std::size_t start = 0;
    // `<=` lets a trailing colon yield a final empty entry. After the last entry, start is size+1,
    // which ends the loop.
    while (start <= programPath_->size()) {
        std::size_t colon = programPath_->find(':', start);
        if (colon == std::string::npos) colon = programPath_->size();
        const std::string entry = programPath_->substr(start, colon - start);
        start = colon + 1;
        if (!entry.empty() && (fs::path(entry) / "").lexically_normal() == spelled) {
            dropped = true;
            continue;
        }
        if (!first) kept += ':';
        kept += entry;
        first = false;
    }
    if (!dropped || kept.empty()) return std::nullopt;
    return kept;
}

std::error_code CodexShimInstaller::installCodexShim() {
    std::error_code error;
    fs::create_directories(shimDirectory_, error);
    if (error) return error;
    std::string script = makeCodexScript();
    fs::path file = shimDirectory_ / "codex";
    // An identical wrapper is left untouched.
    if (hasContent(file, script)) return {};
    // 0755 so that shells can run it.
    return writeWithMode(file, script, fs::perms(0755));
}

bool CodexShimInstaller::prepareZshBootstrap() {
    std::error_code error;
    fs::create_directories(zshBootstrapDirectory_, error);
    if (error) return false;
    std::string text = makeZshBootstrapFile();
    fs::path file = zshBootstrapDirectory_ / ".zshenv";
    // An identical bootstrap counts as prepared without a write.
    if (hasContent(file, text)) return true;
    return !writeWithMode(file, text, fs::perms(0644));
}

std::string CodexShimInstaller::makeCodexScript() const {
    // The folder is escaped because the script embeds it inside double quotes.
    std::string shimDir = escapeForDoubleQuotes(shimDirectory_.string());
    // The chain is this wrapper's folder followed by PELKO_CODEX_SHIM_CHAIN, exported before codex
    // runs so nested wrappers skip every folder above them. The search treats an empty PATH entry
    // as "." and takes the first regular executable that is not a wrapper. The trap prints the end
    // marker once, on exit or on a signal. A chain with 16 or more colons (17 folders) stops with
    // 127.
    return "#!/bin/bash\n"
           "__pelko_codex_shim_dir=\"" +
           shimDir +
           "\"\n"
           "__pelko_codex_real=\"\"\n"
           "__pelko_codex_emitted=0\n"
           "\n"
           "# The wrapper folders of the runs above this one, this one first (another installation's\n"
           "# wrapper may sit on PATH too): none of them is ever taken for the real codex.\n"
           "__pelko_codex_chain=\"$__pelko_codex_shim_dir${PELKO_CODEX_SHIM_CHAIN:+:$PELKO_CODEX_SHIM_CHAIN}"
           "\"\n"
           "\n"
           "__pelko_codex_in_chain() {\n"
           "    local rest=\"$__pelko_codex_chain:\" folder\n"
           "    while [ -n \"$rest\" ]; do\n"
           "        folder=\"${rest%%:*}\"\n"
           "        rest=\"${rest#*:}\"\n"
           "        [ -n \"$folder\" ] && [ \"$1\" -ef \"$folder/codex\" ] && return 0\n"
           "    done\n"
           "    return 1\n"
           "}\n"
           "\n"
           "__pelko_codex_find_real() {\n"
           "    if [ -n \"$__pelko_codex_real\" ]; then\n"
           "        printf '%s\\n' \"$__pelko_codex_real\"\n"
           "        return 0\n"
           "    fi\n"
           "    local rest=\"$PATH:\" entry candidate\n"
           "    while [ -n \"$rest\" ]; do\n"
           "        entry=\"${rest%%:*}\"\n"
           "        rest=\"${rest#*:}\"\n"
           "        [ -z \"$entry\" ] && entry=\".\"\n"
           "        [ \"$entry\" = \"$__pelko_codex_shim_dir\" ] && continue\n"
           "        candidate=\"$entry/codex\"\n"
           "        # Another spelling of the shim folder (a link, a doubled slash) must not run the shim "
           "again.\n"
           "        [ \"$candidate\" -ef \"$__pelko_codex_shim_dir/codex\" ] && continue\n"
           "        [ \"$candidate\" -ef \"${BASH_SOURCE[0]}\" ] && continue\n"
           "        __pelko_codex_in_chain \"$candidate\" && continue\n"
           "        if [ -f \"$candidate\" ] && [ -x \"$candidate\" ]; then\n"
           "            __pelko_codex_real=\"$candidate\"\n"
           "            printf '%s\\n' \"$candidate\"\n"
           "            return 0\n"
           "        fi\n"
           "    done\n"
           "    return 1\n"
           "}\n"
           "\n"
           "__pelko_codex_emit_end() {\n"
           "    if [ \"$__pelko_codex_emitted\" = \"1\" ]; then\n"
           "        return\n"
           "    fi\n"
           "    __pelko_codex_emitted=1\n"
           "    printf '\\033]633;pelko-codex:end;status=%d\\a' \"$1\"\n"
           "}\n"
           "\n"
           "__pelko_codex_cleanup() {\n"
           "    local status=$?\n"
           "    trap - EXIT INT TERM HUP\n"
           "    __pelko_codex_emit_end \"$status\"\n"
           "    exit \"$status\"\n"
           "}\n"
           "\n"
           "trap __pelko_codex_cleanup EXIT INT TERM HUP\n"
           "\n"
           "# Whatever loop the folders above miss, a chain of wrappers stays short.\n"
           "__pelko_codex_links=\"${__pelko_codex_chain//[^:]/}\"\n"
           "if [ \"${#__pelko_codex_links}\" -ge 16 ]; then\n"
           "    echo \"pelko codex shim: failed to locate real codex binary\" >&2\n"
           "    exit 127\n"
           "fi\n"
           "\n"
           "if ! CODEX_REAL=\"$(__pelko_codex_find_real)\"; then\n"
           "    echo \"pelko codex shim: failed to locate real codex binary\" >&2\n"
           "    exit 127\n"
           "fi\n"
           "\n"
           "printf '\\033]633;pelko-codex:start\\a'\n"
           "export PELKO_CODEX_SHIM_CHAIN=\"$__pelko_codex_chain\"\n"
           "\"$CODEX_REAL\" \"$@\"\n"
           "status=$?\n"
           "exit \"$status\"";
}

std::string CodexShimInstaller::makeZshBootstrapFile() const {
    std::string shimDir = escapeForDoubleQuotes(shimDirectory_.string());
    std::string bootstrapDir = escapeForDoubleQuotes(zshBootstrapDirectory_.string());
    // An inherited ZDOTDIR that named the bootstrap leaves userZdotdir_ empty, so the bootstrap
    // unsets it.
    std::string restore = userZdotdir_ ? "export ZDOTDIR=\"" + escapeForDoubleQuotes(*userZdotdir_) + "\"\n"
                                       : std::string("unset ZDOTDIR\n");
    // The wrapper's folder in PATH and the codex function: right after the user's .zshenv, and again
    // at the first prompt, once the user's files have had their say.
    auto wrapperInPlace = [&](const std::string& indent) {
        // Puts the folder at the front of PATH only if ":$PATH:" lacks it. It defines codex as a
        // function calling the wrapper by absolute path, and zsh looks up functions before PATH.
        return indent + "local __pelko_target=\"" + shimDir + "\"\n" + indent + "case \":$PATH:\" in\n" +
               indent + "  *\":$__pelko_target:\"*) ;;\n" + indent +
               "  *) export PATH=\"$__pelko_target:$PATH\" ;;\n" + indent + "esac\n" + indent +
               "if [[ -x \"$__pelko_target/codex\" ]]; then\n" + indent +
               "  unfunction codex >/dev/null 2>&1\n" + indent + "  codex() {\n" + indent + "    \"" +
               shimDir + "/codex\" \"$@\"\n" + indent + "  }\n" + indent + "fi\n";
    };
    // The first anonymous function unsets each ordinary parameter whose value contains the
    // bootstrap folder, and resets PATH to the one in /proc/$$/environ. The newuser
    // load-and-unload reruns zsh's offer for a user without files. The precmd runs only while its
    // body is unchanged between the two markers. It then removes itself, and autoloads and runs a
    // precmd found in fpath, passing its arguments on.
    return "# Generated by Pelko CLI\n"
           "# zsh reads this file in place of the user's .zshenv. From here on ZDOTDIR is the user's again,\n"
           "# so zsh finds every later start-up file, the system's and the user's, as a plain login shell\n"
           "# does. Its own work runs in anonymous functions, whose locals go with them, and reads no\n"
           "# parameter a module has yet to load: the user's files find the shell as plain zsh leaves it.\n" +
           restore +
           "export PELKO_ZDOTDIR_RESTORED=1\n"
           "# The system's zshenv ran just before this file, while ZDOTDIR named this folder: it runs\n"
           "# again with ZDOTDIR as the user has it, so what it sets from ZDOTDIR (or sets only when it\n"
           "# is unset) comes out as in a plain login shell. What its first run derived from this folder\n"
           "# goes first, and PATH is the one zsh started with, so an entry it appends is there once.\n"
           "() {\n"
           "  emulate -L zsh\n"
           "  local __pelko_entry __pelko_name __pelko_start\n"
           "  for __pelko_entry in ${(f)\"$(typeset +)\"}; do\n"
           "    # A module's parameter, not yet loaded: reading it would load the module.\n"
           "    [[ $__pelko_entry == undefined\\ * ]] && continue\n"
           "    __pelko_name=${__pelko_entry##* }\n"
           "    [[ -n $__pelko_name && $__pelko_name != *[^[:IDENT:]]* ]] || continue\n"
           "    case ${(tP)__pelko_name} in *special*|*readonly*|*local*) continue ;; esac\n"
           "    [[ ${(P)__pelko_name} == *\"" +
           bootstrapDir +
           "\"* ]] && unset $__pelko_name\n"
           "  done\n"
           "  if [[ -r /proc/$$/environ ]]; then\n"
           "    __pelko_start=${${(0)\"$(</proc/$$/environ)\"}[(r)PATH=*]}\n"
           "    [[ -n $__pelko_start ]] && export PATH=${__pelko_start#PATH=}\n"
           "  fi\n"
           "}\n"
           "if [[ -r " +
           std::string(systemZshenv) +
           " ]]; then\n"
           "  source " +
           systemZshenv +
           "\n"
           "fi\n"
           "# zsh looked for a new user's files while ZDOTDIR named this folder: it looks again where the\n"
           "# user keeps them, and offers its set-up to a user who has none, as a plain login shell does.\n"
           "if [[ -o interactive && -o rcs && ! -o privileged ]]; then\n"
           "  zmodload zsh/newuser 2>/dev/null && zmodload -u zsh/newuser\n"
           "fi\n"
           "if [[ -o rcs && -f \"${ZDOTDIR:-$HOME}/.zshenv\" ]]; then\n"
           "  source \"${ZDOTDIR:-$HOME}/.zshenv\"\n"
           "fi\n"
           "# Defined now, so a .zshrc that replaces the prompt hooks still runs codex through the wrapper.\n"
           "() {\n"
           "  emulate -L zsh\n" +
           wrapperInPlace("  ") +
           "}\n"
           "# No later file is ours: precmd, unless the user has one, puts the wrapper in place once more\n"
           "# before the first prompt and then removes itself. A precmd of the user's replaces it, so\n"
           "# nothing of it stays whether or not it runs; one built on top of it (a copy, an added line)\n"
           "# is the user's and stays. zsh ignored an autoload of precmd while this one was defined: a\n"
           "# precmd among the user's function folders is loaded in its place and run, with the user's\n"
           "# options, as a plain shell runs it at its first prompt.\n"
           "if ! functions precmd >/dev/null 2>&1; then\n"
           "  precmd() {\n"
           "    : __pelko_codex_setup_begin\n"
           "    () {\n"
           "      emulate -L zsh\n"
           "      setopt extended_glob\n" +
           wrapperInPlace("      ") +
           "      [[ \"$(functions precmd)\" == 'precmd () {'[[:space:]]#': __pelko_codex_setup_begin'*"
           "': __pelko_codex_setup_end'[[:space:]]#'}' ]] || return 1\n"
           "      unfunction precmd\n"
           "      local -a __pelko_loadable=( $^fpath/precmd(N.) )\n"
           "      (( $#__pelko_loadable ))\n"
           "    } && autoload -Uz precmd && precmd \"$@\"\n"
           "    : __pelko_codex_setup_end\n"
           "  }\n"
           "fi";
}

}  // namespace pelko
