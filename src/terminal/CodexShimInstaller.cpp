#include "terminal/CodexShimInstaller.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/XdgFolders.hpp"

namespace pelko {

namespace fs = std::filesystem;

namespace {

// Where Debian's zsh reads its system-wide files.
constexpr const char* systemZshenv = "/etc/zsh/zshenv";

bool hasContent(const fs::path& file, const std::string& expected) {
    std::string existing;
    return !readWholeFile(file, existing) && existing == expected;
}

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
    if (folders.cacheHome.empty()) return nullptr;
    return std::make_shared<CodexShimInstaller>(folders.appCache(), environment);
}

CodexShimInstaller::CodexShimInstaller(const fs::path& appCacheFolder, const Environment& environment)
    : shimDirectory_(appCacheFolder / "codex-shims"),
      zshBootstrapDirectory_(appCacheFolder / "zsh-bootstrap"),
      programPath_(environment.nonEmpty("PATH")) {
    auto home = XdgFolders::from(environment).home;
    if (auto zdotdir = environment.nonEmpty("ZDOTDIR")) {
        std::string expanded = expandTilde(*zdotdir, home);
        // A program started where the bootstrap still held ZDOTDIR: the user's files are not in there.
        if ((fs::path(expanded) / "").lexically_normal() != (zshBootstrapDirectory_ / "").lexically_normal())
            userZdotdir_ = std::move(expanded);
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
    if (cachedOverrides_) return *cachedOverrides_;
    std::map<std::string, std::string> overrides;
    if (!installCodexShim()) {
        overrides["PATH"] =
            programPath_ ? shimDirectory_.string() + ":" + *programPath_ : shimDirectory_.string();
        if (prepareZshBootstrap()) overrides["ZDOTDIR"] = zshBootstrapDirectory_.string();
    }
    cachedOverrides_ = overrides;
    return overrides;
}

std::error_code CodexShimInstaller::installCodexShim() {
    std::error_code error;
    fs::create_directories(shimDirectory_, error);
    if (error) return error;
    std::string script = makeCodexScript();
    fs::path file = shimDirectory_ / "codex";
    if (hasContent(file, script)) return {};
    return writeWithMode(file, script, fs::perms(0755));
}

bool CodexShimInstaller::prepareZshBootstrap() {
    std::error_code error;
    fs::create_directories(zshBootstrapDirectory_, error);
    if (error) return false;
    std::string text = makeZshBootstrapFile();
    fs::path file = zshBootstrapDirectory_ / ".zshenv";
    if (hasContent(file, text)) return true;
    return !writeWithMode(file, text, fs::perms(0644));
}

std::string CodexShimInstaller::makeCodexScript() const {
    std::string shimDir = escapeForDoubleQuotes(shimDirectory_.string());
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
    std::string restore = userZdotdir_ ? "export ZDOTDIR=\"" + escapeForDoubleQuotes(*userZdotdir_) + "\"\n"
                                       : std::string("unset ZDOTDIR\n");
    return "# Generated by Pelko CLI\n"
           "# zsh reads this file in place of the user's .zshenv. From here on ZDOTDIR is the user's again,\n"
           "# so zsh finds every later start-up file, the system's and the user's, as a plain login shell\n"
           "# does.\n"
           "__pelko_prepend_codex_path() {\n"
           "  local target=\"" +
           shimDir +
           "\"\n"
           "  case \":$PATH:\" in\n"
           "    *\":$target:\"*) ;;\n"
           "    *) export PATH=\"$target:$PATH\" ;;\n"
           "  esac\n"
           "}\n"
           "__pelko_prepend_codex_path\n" +
           restore +
           "export PELKO_ZDOTDIR_RESTORED=1\n"
           "# The system's zshenv ran just before this file, while ZDOTDIR named this folder: it runs\n"
           "# again with ZDOTDIR as the user has it, so what it sets from ZDOTDIR (or sets only when it\n"
           "# is unset) comes out as in a plain login shell. What its first run derived from this folder\n"
           "# goes first, and PATH is the one zsh started with, so an entry it appends is there once.\n"
           "for __pelko_name in ${(k)parameters}; do\n"
           "  case ${parameters[$__pelko_name]} in *special*|*readonly*) continue ;; esac\n"
           "  [[ ${(P)__pelko_name} == *\"" +
           bootstrapDir +
           "\"* ]] && unset $__pelko_name\n"
           "done\n"
           "unset __pelko_name\n"
           "if [[ -r /proc/$$/environ ]]; then\n"
           "  __pelko_start=(${(0)\"$(</proc/$$/environ)\"})\n"
           "  __pelko_start=${__pelko_start[(r)PATH=*]}\n"
           "  [[ -n $__pelko_start ]] && export PATH=${__pelko_start#PATH=}\n"
           "  unset __pelko_start\n"
           "fi\n"
           "if [[ -r " +
           std::string(systemZshenv) +
           " ]]; then\n"
           "  source " +
           systemZshenv +
           "\n"
           "fi\n"
           "if [[ -o rcs && -f \"${ZDOTDIR:-$HOME}/.zshenv\" ]]; then\n"
           "  source \"${ZDOTDIR:-$HOME}/.zshenv\"\n"
           "fi\n"
           "__pelko_codex_define() {\n"
           "  if [ -x \"" +
           shimDir +
           "/codex\" ]; then\n"
           "    unfunction codex >/dev/null 2>&1\n"
           "    codex() {\n"
           "      \"" +
           shimDir +
           "/codex\" \"$@\"\n"
           "    }\n"
           "  fi\n"
           "}\n"
           "# Defined now, so a .zshrc that sets the hook list outright still runs codex through the\n"
           "# wrapper, wherever its PATH finds the real one.\n"
           "__pelko_codex_define\n"
           "# No later file is ours: the wrapper goes in front once every start-up file has run.\n"
           "__pelko_codex_setup() {\n"
           "  precmd_functions=(${precmd_functions:#__pelko_codex_setup})\n"
           "  __pelko_prepend_codex_path\n"
           "  __pelko_codex_define\n"
           "  unfunction __pelko_codex_setup __pelko_prepend_codex_path __pelko_codex_define\n"
           "}\n"
           "typeset -ga precmd_functions\n"
           "precmd_functions+=(__pelko_codex_setup)";
}

}  // namespace pelko
