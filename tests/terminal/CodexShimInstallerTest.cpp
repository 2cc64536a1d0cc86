#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "support/TestSupport.hpp"
#include "terminal/CodexShimInstaller.hpp"
#include "terminal/PTYDriver.hpp"
#include "terminal/TerminalTestSupport.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

const std::string startMarker = "\x1b]633;pelko-codex:start\x07";
std::string endMarker(int status) {
    return "\x1b]633;pelko-codex:end;status=" + std::to_string(status) + "\x07";
}

// Runs a command line on a pseudo-terminal with the given environment and returns all its output.
std::string runOnTerminal(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& environment, const fs::path& folder) {
    PTYDriver driver(Environment(Environment::Map(environment.begin(), environment.end())));
    auto spawned =
        driver.spawn(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), folder, {}, 200, 50);
    std::mutex mutex;
    std::string output;
    std::atomic<bool> exited{false};
    std::atomic<bool> drained{false};
    spawned.masterHandle->startReading([&](std::span<const std::uint8_t> chunk) {
        std::lock_guard lock(mutex);
        output.append(chunk.begin(), chunk.end());
    });
    spawned.process->setTerminationHandler([&](TerminalProcess&) { exited = true; });
    if (!test::waitFor([&] { return exited.load(); }, std::chrono::seconds(60))) {
        // A wrapper that keeps running itself must not outlive the test: end its whole group.
        kill(-spawned.process->pid(), SIGKILL);
        ADD_FAILURE() << "the command did not finish";
        test::waitFor([&] { return exited.load(); });
    }
    spawned.masterHandle->finishReading([&] { drained = true; });
    EXPECT_TRUE(test::waitFor([&] { return drained.load(); }));
    spawned.masterHandle->close();
    std::lock_guard lock(mutex);
    return output;
}

class CodexShimInstallerTest : public ::testing::Test {
  protected:
    test::TempDir root;
    fs::path home = root / "home";
    fs::path fakeBin = root / "fake-bin";

    void SetUp() override {
        fs::create_directories(home);
        test::writeFile(fakeBin / "codex", "#!/bin/sh\necho \"real codex $*\"\n");
        fs::permissions(fakeBin / "codex", fs::perms(0755));
    }
};

TEST_F(CodexShimInstallerTest, OverridesPutTheShimFirstAndAreComputedOnce) {
    CodexShimInstaller installer(root / "cache",
                                 Environment({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}));
    auto overrides = installer.environmentOverrides();
    EXPECT_EQ(overrides["PATH"], (root / "cache" / "codex-shims").string() + ":/usr/bin:/bin");
    EXPECT_EQ(overrides["ZDOTDIR"], (root / "cache" / "zsh-bootstrap").string());
    EXPECT_EQ(test::fileMode(installer.shimDirectory() / "codex"), 0755u);
    EXPECT_EQ(test::fileMode(installer.zshBootstrapDirectory() / ".zshenv"), 0644u);

    fs::remove(installer.shimDirectory() / "codex");
    EXPECT_EQ(installer.environmentOverrides(), overrides);
    EXPECT_FALSE(fs::exists(installer.shimDirectory() / "codex"));

    CodexShimInstaller noPath(root / "cache2", Environment({{"HOME", home.string()}}));
    EXPECT_EQ(noPath.environmentOverrides()["PATH"], (root / "cache2" / "codex-shims").string());
}

TEST_F(CodexShimInstallerTest, BootstrapRewritesOnlyChangedFiles) {
    CodexShimInstaller installer(root / "cache", Environment({{"HOME", home.string()}}));
    ASSERT_TRUE(installer.prepareZshBootstrap());
    fs::path zshenv = installer.zshBootstrapDirectory() / ".zshenv";
    auto before = fs::last_write_time(zshenv);
    fs::last_write_time(zshenv, before - std::chrono::hours(1));
    ASSERT_TRUE(installer.prepareZshBootstrap());
    EXPECT_EQ(fs::last_write_time(zshenv), before - std::chrono::hours(1));
    EXPECT_NE(test::readFile(zshenv).back(), '\n');  // no final line feed
    fs::remove(zshenv);
    ASSERT_TRUE(installer.prepareZshBootstrap());
    EXPECT_TRUE(fs::exists(zshenv));
    // The only file zsh reads from the bootstrap folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(installer.zshBootstrapDirectory()), {}), 1);

    EXPECT_FALSE(installer.userZdotdir());
    CodexShimInstaller custom(root / "cache", Environment({{"HOME", home.string()}, {"ZDOTDIR", "~/zdot"}}));
    EXPECT_EQ(custom.userZdotdir(), (home / "zdot").string());
    // A ZDOTDIR the bootstrap left behind is not taken for the user's.
    CodexShimInstaller nested(root / "cache",
                              Environment({{"HOME", home.string()},
                                           {"ZDOTDIR", installer.zshBootstrapDirectory().string() + "/"}}));
    EXPECT_FALSE(nested.userZdotdir());
}

// The user's start-up files, each recording how it finds ZDOTDIR, and a .zshrc that reads files beside
// itself the usual way. Each run appends to "trace" in the home folder.
void writeStartupFiles(const fs::path& folder) {
    for (const char* name : {".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout"}) {
        std::ofstream(folder / name, std::ios::app)
            << "print -r -- \"" << name << " ${+ZDOTDIR} ${ZDOTDIR-} ${(t)ZDOTDIR}\" >> $HOME/trace\n";
    }
    std::ofstream(folder / ".zshrc", std::ios::app) << "source ${ZDOTDIR:-$HOME}/.aliases\n"
                                                       "HISTFILE=${ZDOTDIR:-$HOME}/.zsh_history\n"
                                                       "[[ -n $ZDOTDIR ]] && source $ZDOTDIR/extra.zsh\n";
    test::writeFile(folder / ".aliases", "alias greet='print -r -- greeted >> $HOME/trace'\n");
    test::writeFile(folder / "extra.zsh", "EXTRA=yes\n");
}

TEST_F(CodexShimInstallerTest, UserStartupFilesRunAsInAPlainLoginShell) {
    const fs::path own = home / ".config" / "zsh";
    const std::string command =
        "greet; print -r -- \"prompt ${+ZDOTDIR} ${ZDOTDIR-} ${(t)ZDOTDIR} $HISTFILE ${EXTRA-}\" >> "
        "$HOME/trace";
    struct Case {
        const char* name;
        std::optional<std::string> zdotdir;  // in the program's environment
        std::string homeZshenv;              // ahead of the traced lines of $HOME/.zshenv
    };
    const std::vector<Case> cases{
        {"no ZDOTDIR", std::nullopt, ""},
        {"ZDOTDIR of the user's own", own.string(), ""},
        {"ZDOTDIR set by .zshenv", std::nullopt, "ZDOTDIR=$HOME/.config/zsh\n"},
        {"ZDOTDIR exported by .zshenv", std::nullopt, "export ZDOTDIR=$HOME/.config/zsh\n"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        fs::remove_all(home);
        fs::create_directories(own);
        bool elsewhere = example.zdotdir || !example.homeZshenv.empty();
        if (!example.homeZshenv.empty()) test::writeFile(home / ".zshenv", example.homeZshenv);
        writeStartupFiles(elsewhere ? own : home);
        // Files where zsh must not look: a home folder's own files while ZDOTDIR names another.
        if (elsewhere) test::writeFile(home / ".zshrc", "print -r -- 'home .zshrc' >> $HOME/trace\n");

        Environment::Map environment{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
        if (example.zdotdir) environment["ZDOTDIR"] = *example.zdotdir;
        runOnTerminal({"/bin/zsh", "-l", "-i", "-c", command},
                      std::map<std::string, std::string>(environment.begin(), environment.end()),
                      root.path());
        std::string plain = test::readFile(home / "trace");
        fs::remove(home / "trace");

        CodexShimInstaller installer(root / ("cache-" + std::to_string(&example - cases.data())),
                                     Environment(environment));
        auto withBootstrap = std::map<std::string, std::string>(environment.begin(), environment.end());
        for (const auto& [name, value] : installer.environmentOverrides()) withBootstrap[name] = value;
        ASSERT_EQ(withBootstrap["ZDOTDIR"], installer.zshBootstrapDirectory().string());
        runOnTerminal({"/bin/zsh", "-l", "-i", "-c", command}, withBootstrap, root.path());
        EXPECT_EQ(test::readFile(home / "trace"), plain);

        const std::string expectedFolder = elsewhere ? own.string() : "";
        EXPECT_NE(plain.find("greeted\n"), std::string::npos) << plain;
        EXPECT_NE(plain.find(".zlogout " + std::string(elsewhere ? "1 " : "0 ") + expectedFolder),
                  std::string::npos)
            << plain;
        EXPECT_EQ(plain.find("home .zshrc"), std::string::npos) << plain;
    }
}

// How a login zsh is run on a new pseudo-terminal: running `command`, or, when there is none, reading
// `typed` (written ahead, before the first prompt) as a user types it.
struct LoginShellRun {
    std::string command;
    std::string typed;
};

// Runs an interactive login zsh until it ends. For a child process: it forks and reads without threads.
void runLoginShell(std::map<std::string, std::string> environment, const LoginShellRun& run) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int master = -1;
    const pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
    if (shell < 0) _exit(3);
    if (shell == 0) {
        std::vector<const char*> argv{"/bin/zsh", "-l", "-i"};
        if (!run.command.empty()) argv.insert(argv.end(), {"-c", run.command.c_str()});
        argv.push_back(nullptr);
        execve(argv[0], const_cast<char**>(argv.data()), envp.data());
        _exit(127);
    }
    for (std::size_t offset = 0; offset < run.typed.size();) {
        const ssize_t count = write(master, run.typed.data() + offset, run.typed.size() - offset);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        offset += static_cast<std::size_t>(count);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(master, buffer, sizeof buffer);
        if (count > 0 || (count < 0 && errno == EINTR)) continue;
        break;  // EIO once the shell and its children are gone
    }
    close(master);
    waitpid(shell, nullptr, 0);
}

// Each layout runs in a child that sees `etc` as /etc/zsh (the system's own files when it is empty)
// and `work` as /mnt (the folders above a test's own are closed to other users), in a private mount
// namespace and without root's rights: first a plain login shell, then one through the bootstrap, each
// starting from the home folder as `work` holds it and leaving files there, which are kept in `work`
// as <name>-plain and <name>-bootstrap for each of `kept`. An empty answer, or why the machine cannot
// do it.
std::string compareInNamespace(const fs::path& etc, const fs::path& work,
                               const std::map<std::string, std::string>& environment,
                               const LoginShellRun& run, const std::vector<std::string>& kept = {"trace"}) {
    if (geteuid() != 0) return "needs root for a private mount namespace and to run as another user";
    for (const auto& entry : fs::recursive_directory_iterator(work))
        if (lchown(entry.path().c_str(), 65534, 65534) != 0) return "cannot give the files to nobody";
    if (lchown(work.c_str(), 65534, 65534) != 0) return "cannot give the folder to nobody";
    if (!etc.empty()) fs::permissions(etc, fs::perms(0755));  // root's, as /etc/zsh is
    const pid_t child = fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        alarm(120);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !fs::is_directory("/etc/zsh") ||
            (!etc.empty() && mount(etc.c_str(), "/etc/zsh", nullptr, MS_BIND, nullptr) != 0) ||
            !fs::is_directory("/mnt") || mount(work.c_str(), "/mnt", nullptr, MS_BIND, nullptr) != 0)
            _exit(2);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
        if (chdir("/mnt") != 0) _exit(5);
        // Each shell starts from the same home folder: what the first writes there (a history, a
        // completion dump) must not change how the second starts.
        std::error_code error;
        const auto copying = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
        fs::copy("/mnt/home", "/mnt/home-as-it-was", copying, error);
        if (error) _exit(7);
        auto keep = [&](const std::string& suffix) {
            std::error_code missing;
            for (const auto& name : kept) fs::rename("/mnt/home/" + name, "/mnt/" + name + suffix, missing);
            fs::remove_all("/mnt/home", error);
            if (!error) fs::copy("/mnt/home-as-it-was", "/mnt/home", copying, error);
            if (error) _exit(7);
        };
        runLoginShell(environment, run);
        keep("-plain");
        CodexShimInstaller installer("/mnt/cache",
                                     Environment(Environment::Map(environment.begin(), environment.end())));
        auto withBootstrap = environment;
        for (const auto& [name, value] : installer.environmentOverrides()) withBootstrap[name] = value;
        if (withBootstrap["ZDOTDIR"] != "/mnt/cache/zsh-bootstrap") _exit(6);
        runLoginShell(withBootstrap, run);
        keep("-bootstrap");
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the child did not end";
    if (WEXITSTATUS(status) == 2) return "no private mount namespace here";
    if (WEXITSTATUS(status) == 4) return "cannot drop root's rights here";
    return WEXITSTATUS(status) == 0 ? "" : "the child failed with " + std::to_string(WEXITSTATUS(status));
}

TEST_F(CodexShimInstallerTest, SystemAndUserStartupFilesRunAsInAPlainLoginShellWithoutRootsRights) {
    // What a shell is left with once every start-up file has run; the wrapper's PATH entry aside.
    const std::string command =
        "greet; own=(${path:#/mnt/cache/codex-shims}); print -r -- \"prompt ${+ZDOTDIR} ${ZDOTDIR-} "
        "${(t)ZDOTDIR} $HISTFILE ${EXTRA-} ${(j.:.)own}\" >> $HOME/trace; setopt >> $HOME/trace; "
        "alias >> $HOME/trace";
    // The system's files other than zshenv say how they find ZDOTDIR and HISTFILE, as distributions'
    // files that keep history or a completion dump under ${ZDOTDIR:-$HOME} do.
    const std::string systemTrace =
        "print -r -- \"system-%s ${ZDOTDIR-unset} ${HISTFILE-}\" >> $HOME/trace\n";
    struct Case {
        const char* name;
        std::string systemZshenv;
        std::optional<std::string> zdotdir;  // in the program's environment
        std::string homeZshenv;              // ahead of the traced lines of $HOME/.zshenv
        bool elsewhere;                      // the user's files are in ~/.config/zsh
    };
    const std::string guarded =
        "[[ -z $ZDOTDIR ]] && export ZDOTDIR=$HOME/.config/zsh\n"
        "export HISTFILE=${ZDOTDIR:-$HOME}/.zsh_history\n";
    const std::vector<Case> cases{
        {"system zshenv sets ZDOTDIR when unset", guarded, std::nullopt, "", true},
        {"system zshenv keeps the ZDOTDIR the program had", guarded, "/mnt/home/.config/zsh", "", true},
        {"ZDOTDIR set by the user's .zshenv", "setopt extended_glob\n", std::nullopt,
         "export ZDOTDIR=$HOME/.config/zsh\n", true},
        {"no ZDOTDIR anywhere", "", std::nullopt, "", false},
        {"system zshenv appends to PATH and sets HISTFILE when unset",
         "[[ -z $ZDOTDIR ]] && export ZDOTDIR=$HOME/.config/zsh\n"
         ": ${HISTFILE:=${ZDOTDIR:-$HOME}/.zsh_history}\nexport PATH=$PATH:/opt/tools/bin\n",
         std::nullopt, "", true},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        test::TempDir etc;
        test::TempDir work;
        const fs::path home = work / "home";
        const fs::path own = home / ".config" / "zsh";
        fs::create_directories(own);
        test::writeFile(etc / "zshenv", example.systemZshenv);
        for (const char* name : {"zprofile", "zshrc", "zlogin", "zlogout"}) {
            char line[256];
            std::snprintf(line, sizeof line, systemTrace.c_str(), name);
            test::writeFile(etc / name,
                            std::string(line) +
                                (std::string(name) == "zshrc" ? "alias ll='ls -l'\nsetopt no_beep\n" : ""));
        }
        if (!example.homeZshenv.empty()) test::writeFile(home / ".zshenv", example.homeZshenv);
        writeStartupFiles(example.elsewhere ? own : home);
        if (example.elsewhere) test::writeFile(home / ".zshrc", "print -r -- 'home .zshrc' >> $HOME/trace\n");

        std::map<std::string, std::string> environment{
            {"HOME", "/mnt/home"}, {"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}, {"LANG", "C.UTF-8"}};
        if (example.zdotdir) environment["ZDOTDIR"] = *example.zdotdir;
        std::string why = compareInNamespace(etc.path(), work.path(), environment, {command, ""});
        if (!why.empty()) GTEST_SKIP() << why;

        const std::string plain = test::readFile(work / "trace-plain");
        EXPECT_EQ(test::readFile(work / "trace-bootstrap"), plain);
        // The plain shell did what the layout is for.
        const std::string folder = example.elsewhere ? "/mnt/home/.config/zsh" : "";
        EXPECT_NE(plain.find(".zlogin " + std::string(example.elsewhere ? "1 " : "0 ") + folder),
                  std::string::npos)
            << plain;
        EXPECT_NE(plain.find("system-zshrc " + (folder.empty() ? std::string("unset") : folder)),
                  std::string::npos)
            << plain;
        EXPECT_NE(plain.find("greeted\n"), std::string::npos) << plain;
        EXPECT_NE(plain.find("ll="), std::string::npos) << plain;
        EXPECT_EQ(plain.find("home .zshrc"), std::string::npos) << plain;
        EXPECT_EQ(plain.find("zsh-bootstrap"), std::string::npos) << plain;
    }
}

// A line of zsh that writes what the shell holds to $HOME/<file>, one item a line: its modules, its
// parameters' names and types, its functions and options, PATH without the wrapper's entry, and
// whether that entry is there. It lists from a subshell, so listing loads nothing into the shell.
std::string shellContents(const std::string& file) {
    return "( __modules=(${(f)\"$(zmodload)\"}); zmodload zsh/parameter; for __name in ${(ok)parameters}; "
           "do print -r -- \"parameter $__name ${parameters[$__name]}\"; done; print -rl -- "
           "\"module \"${^__modules} \"function \"${^${(ok)functions}} \"option \"${^${(f)\"$(setopt)\"}} "
           "\"path ${(j.:.)${(@)path:#/mnt/cache/codex-shims}}\"; (( ${path[(Ie)/mnt/cache/codex-shims]} )) "
           "&& "
           "print -r -- 'wrapper on PATH' ) > $HOME/" +
           file;
}

std::set<std::string> linesOf(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// What one set holds that the other does not, for a failure's message.
std::string difference(const std::set<std::string>& from, const std::set<std::string>& to) {
    std::string text;
    for (const auto& line : from)
        if (!to.count(line)) text += "  - " + line + "\n";
    for (const auto& line : to)
        if (!from.count(line)) text += "  + " + line + "\n";
    return text;
}

TEST_F(CodexShimInstallerTest, TheBootstrapLeavesNothingButTheWrapperInEverydaySetUps) {
    // Against the system's own /etc/zsh files, as a user types at the first prompt.
    const std::string atZshenv = shellContents("zshenv-contents") + "\n";
    struct SetUp {
        const char* name;
        std::function<void(const fs::path& home)> write;
        bool zshenv;               // the user has a .zshenv, where the shell's contents are listed first
        std::string typed;         // ahead of the listing: a key for a new user's set-up, when it asks
        std::string inPlainShell;  // a line the plain shell's listing holds, so the set-up did its part
    };
    const std::vector<SetUp> setUps{
        {"a .zshenv that sets ZDOTDIR to ~/.config/zsh",
         [&](const fs::path& home) {
             test::writeFile(home / ".zshenv", atZshenv + "ZDOTDIR=$HOME/.config/zsh\n");
             test::writeFile(home / ".config/zsh/.zprofile", "export EDITOR=vi\n");
             test::writeFile(home / ".config/zsh/.zshrc",
                             "HISTFILE=$ZDOTDIR/.zsh_history\nsetopt auto_cd hist_ignore_dups\nbindkey -e\n"
                             "autoload -Uz compinit && compinit -d $ZDOTDIR/.zcompdump\n"
                             "zstyle ':completion:*' menu select\nalias ll='ls -l'\n");
         },
         true, "", "function compinit"},
        {"a dotfiles folder that names its own",
         [&](const fs::path& home) {
             test::writeFile(home / "dotfiles/zsh/.zshenv", atZshenv + "export ZDOTDIR=${${(%):-%x}:P:h}\n");
             fs::create_symlink("dotfiles/zsh/.zshenv", home / ".zshenv");
             test::writeFile(home / "dotfiles/zsh/.zshrc",
                             "source $ZDOTDIR/aliases.zsh\nautoload -Uz vcs_info\nprecmd() { vcs_info }\n"
                             "setopt prompt_subst\nPROMPT='%~ ${vcs_info_msg_0_}%# '\n");
             test::writeFile(home / "dotfiles/zsh/aliases.zsh", "alias gs='git status'\n");
         },
         true, "", "function vcs_info"},
        {"oh-my-zsh as installed",
         [&](const fs::path& home) {
             // What the framework's loader does as a shell starts: its functions and hooks, the line
             // editor's widgets, completion with a dump, and a theme.
             test::writeFile(home / ".zshenv", atZshenv);
             test::writeFile(home / ".zshrc",
                             "export ZSH=\"$HOME/.oh-my-zsh\"\nZSH_THEME=\"robbyrussell\"\nplugins=(git)\n"
                             "source $ZSH/oh-my-zsh.sh\n");
             test::writeFile(
                 home / ".oh-my-zsh/oh-my-zsh.sh",
                 "autoload -Uz is-at-least add-zsh-hook compaudit compinit\n"
                 "fpath=($ZSH/functions $fpath)\nZSH_CACHE_DIR=$ZSH/cache\n"
                 "for config_file in $ZSH/lib/*.zsh(N); do source $config_file; done\n"
                 "for plugin in $plugins; do source $ZSH/plugins/$plugin/$plugin.plugin.zsh; done\n"
                 "compinit -i -d ${ZDOTDIR:-$HOME}/.zcompdump-${SHORT_HOST:-$HOST}\n"
                 "source $ZSH/themes/$ZSH_THEME.zsh-theme\n");
             test::writeFile(home / ".oh-my-zsh/lib/termsupport.zsh",
                             "omz_termsupport_precmd() { print -Pn '\\e]2;%~\\a' }\n"
                             "omz_termsupport_preexec() { : }\n"
                             "add-zsh-hook precmd omz_termsupport_precmd\n"
                             "add-zsh-hook preexec omz_termsupport_preexec\n");
             test::writeFile(home / ".oh-my-zsh/lib/key-bindings.zsh",
                             "bindkey -e\nautoload -U up-line-or-beginning-search\n"
                             "zle -N up-line-or-beginning-search\n"
                             "[[ -n ${terminfo[kcuu1]} ]] && bindkey ${terminfo[kcuu1]} "
                             "up-line-or-beginning-search\n");
             test::writeFile(
                 home / ".oh-my-zsh/lib/misc.zsh",
                 "autoload -Uz bracketed-paste-magic url-quote-magic\n"
                 "zle -N bracketed-paste bracketed-paste-magic\nzle -N self-insert url-quote-magic\n"
                 "setopt multios long_list_jobs interactivecomments\n");
             test::writeFile(home / ".oh-my-zsh/lib/history.zsh",
                             "HISTFILE=${HISTFILE:-$HOME/.zsh_history}\nHISTSIZE=50000\nSAVEHIST=10000\n"
                             "setopt extended_history hist_ignore_dups share_history\n");
             test::writeFile(home / ".oh-my-zsh/lib/completion.zsh",
                             "zmodload -i zsh/complist\nzstyle ':completion:*:*:*:*:*' menu select\n");
             test::writeFile(home / ".oh-my-zsh/plugins/git/git.plugin.zsh",
                             "git_current_branch() { command git rev-parse --abbrev-ref HEAD 2>/dev/null }\n"
                             "alias gst='git status'\n");
             test::writeFile(home / ".oh-my-zsh/themes/robbyrussell.zsh-theme",
                             "setopt prompt_subst\nPROMPT='%c $(git_current_branch) '\n");
         },
         true, "", "function omz_termsupport_precmd"},
        {"a .zshrc that assigns the prompt hooks outright",
         [&](const fs::path& home) {
             test::writeFile(home / ".zshenv", atZshenv);
             test::writeFile(home / ".zshrc",
                             "path=(/opt/tools/bin $path)\nremember_prompt() { : }\n"
                             "precmd_functions=(remember_prompt)\npreexec_functions=()\n");
         },
         true, "", "parameter precmd_functions array"},
        // Fault mended: zsh ignored the user's autoload of precmd while the bootstrap's own was
        // defined, so the user's never ran.
        {"a precmd autoloaded from the user's own functions",
         [&](const fs::path& home) {
             test::writeFile(home / ".zshenv", atZshenv);
             test::writeFile(home / ".zfunc/precmd", "typeset -g precmd_ran=yes\n");
             test::writeFile(home / ".zshrc", "fpath=(~/.zfunc $fpath)\nautoload -Uz precmd\n");
         },
         true, "", "parameter precmd_ran scalar"},
        // zsh offers a new user its set-up first, here as in a plain shell: "q" leaves it, its helper
        // for completion loaded.
        {"no files at all", [](const fs::path&) {}, false, "q\n", "function compinstall"},
    };
    for (const auto& setUp : setUps) {
        SCOPED_TRACE(setUp.name);
        test::TempDir work;
        const fs::path home = work / "home";
        fs::create_directories(home);
        setUp.write(home);
        std::map<std::string, std::string> environment{{"HOME", "/mnt/home"},
                                                       {"PATH", "/usr/bin:/bin"},
                                                       {"TERM", "xterm-256color"},
                                                       {"LANG", "C.UTF-8"}};
        std::string why = compareInNamespace(
            {}, work.path(), environment, {"", setUp.typed + shellContents("prompt-contents") + "\nexit\n"},
            {"zshenv-contents", "prompt-contents"});
        if (!why.empty()) GTEST_SKIP() << why;

        const std::string marker = "parameter PELKO_ZDOTDIR_RESTORED scalar-export";
        std::vector<std::pair<std::string, std::set<std::string>>> moments{
            {"prompt-contents", {marker, "function codex", "wrapper on PATH"}}};
        if (setUp.zshenv) moments.push_back({"zshenv-contents", {marker, "wrapper on PATH"}});
        for (const auto& [moment, wrapper] : moments) {
            SCOPED_TRACE(moment);
            auto plain = linesOf(test::readFile(work / (moment + "-plain")));
            auto withBootstrap = linesOf(test::readFile(work / (moment + "-bootstrap")));
            ASSERT_TRUE(plain.count("module zsh/main")) << test::readFile(work / (moment + "-plain"));
            for (const auto& line : wrapper) EXPECT_TRUE(withBootstrap.count(line)) << line;
            std::set<std::string> rest;
            for (const auto& line : withBootstrap)
                if (!wrapper.count(line)) rest.insert(line);
            EXPECT_EQ(rest, plain) << difference(plain, rest);
        }
        auto plainAtPrompt = linesOf(test::readFile(work / "prompt-contents-plain"));
        EXPECT_TRUE(plainAtPrompt.count(setUp.inPlainShell)) << setUp.inPlainShell;
        EXPECT_TRUE(plainAtPrompt.count("module zsh/zle"));
    }
}

TEST_F(CodexShimInstallerTest, EscapingKeepsQuotesDollarsAndBackticksLiteral) {
    EXPECT_EQ(CodexShimInstaller::escapeForDoubleQuotes("a\\b\"c$d`e"), "a\\\\b\\\"c\\$d\\`e");

    // A home and a caches folder whose names hold command substitutions start zsh without running them.
    fs::path weirdHome = root / "h\"$(touch PWNED1)`touch PWNED2`";
    fs::path weirdCache = root / "c$(touch PWNED3)";
    fs::create_directories(weirdHome);
    test::writeFile(weirdHome / ".zshrc", "export FROM_USER_RC=yes\n");
    // The user's own ZDOTDIR is written into the bootstrap files too.
    Environment environment({{"HOME", weirdHome.string()},
                             {"ZDOTDIR", weirdHome.string()},
                             {"PATH", fakeBin.string() + ":/usr/bin:/bin"}});
    CodexShimInstaller installer(weirdCache, environment);
    auto overrides = installer.environmentOverrides();
    std::map<std::string, std::string> childEnv{{"HOME", weirdHome.string()}, {"TERM", "dumb"}};
    childEnv.insert(overrides.begin(), overrides.end());
    test::TempDir work;
    std::string output =
        runOnTerminal({"/bin/zsh", "-l", "-i", "-c",
                       "print -r -- \"Z=$ZDOTDIR|${PATH%%:*}|$FROM_USER_RC|\"; codex --version"},
                      childEnv, work.path());
    EXPECT_NE(output.find("Z=" + weirdHome.string() + "|" + installer.shimDirectory().string() + "|yes|"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(startMarker + "real codex --version"), std::string::npos) << output;
    EXPECT_NE(output.find(endMarker(0)), std::string::npos) << output;
    EXPECT_TRUE(fs::is_empty(work.path()));
    EXPECT_FALSE(fs::exists(root / "PWNED1"));
}

TEST_F(CodexShimInstallerTest, WrapperWithoutARealCodexEndsWith127) {
    CodexShimInstaller installer(root / "cache", Environment({{"HOME", home.string()}}));
    ASSERT_FALSE(installer.installCodexShim());
    std::string shim = (installer.shimDirectory() / "codex").string();
    std::string output = runOnTerminal(
        {"/bin/bash", shim}, {{"PATH", installer.shimDirectory().string() + ":/nowhere"}}, root.path());
    EXPECT_NE(output.find("pelko codex shim: failed to locate real codex binary"), std::string::npos)
        << output;
    EXPECT_NE(output.find(endMarker(127)), std::string::npos);
    EXPECT_EQ(output.find(startMarker), std::string::npos);
}

TEST_F(CodexShimInstallerTest, OtherSpellingsOfTheShimFolderAreSkipped) {
    CodexShimInstaller installer(root / "cache", Environment({{"HOME", home.string()}}));
    ASSERT_FALSE(installer.installCodexShim());
    fs::create_directory_symlink(installer.shimDirectory(), root / "shim-link");
    std::string path = installer.shimDirectory().string() + "/.:" + (root / "shim-link").string() + ":" +
                       installer.shimDirectory().string() + "//:" + fakeBin.string() + ":/usr/bin:/bin";
    std::string output =
        runOnTerminal({"/bin/bash", (installer.shimDirectory() / "codex").string(), "exec", "x"},
                      {{"PATH", path}}, root.path());
    EXPECT_NE(output.find(startMarker + "real codex exec x"), std::string::npos) << output;
    EXPECT_NE(output.find(endMarker(0)), std::string::npos);
}

TEST_F(CodexShimInstallerTest, WrappersOfRunsAboveAreNeverTakenForTheRealCodex) {
    CodexShimInstaller installer(root / "cache", Environment({{"HOME", home.string()}}));
    ASSERT_FALSE(installer.installCodexShim());
    std::string shim = (installer.shimDirectory() / "codex").string();
    // A fake "other installation" named by the chain is skipped: the real codex behind it runs.
    test::writeFile(root / "other" / "codex", "#!/bin/sh\necho \"other wrapper\"\n");
    fs::permissions(root / "other" / "codex", fs::perms(0755));
    std::string output = runOnTerminal({"/bin/bash", shim, "x"},
                                       {{"PATH", (root / "other").string() + ":" + fakeBin.string()},
                                        {"PELKO_CODEX_SHIM_CHAIN", "/nowhere:" + (root / "other").string()}},
                                       root.path());
    EXPECT_EQ(output.find("other wrapper"), std::string::npos) << output;
    EXPECT_NE(output.find(startMarker + "real codex x"), std::string::npos) << output;

    // Two installations' wrappers on one PATH: each runs once, then the real codex.
    CodexShimInstaller other(root / "other-cache", Environment({{"HOME", home.string()}}));
    ASSERT_FALSE(other.installCodexShim());
    output = runOnTerminal({"/bin/bash", shim, "y"},
                           {{"PATH", other.shimDirectory().string() + ":" +
                                         installer.shimDirectory().string() + ":" + fakeBin.string()}},
                           root.path());
    EXPECT_NE(output.find(startMarker + startMarker + "real codex y"), std::string::npos) << output;
    EXPECT_NE(output.find(endMarker(0) + endMarker(0)), std::string::npos) << output;

    // A chain already 17 wrappers long ends at once.
    std::string longChain = "/a";
    for (int i = 0; i < 16; ++i) longChain += ":/a";
    output = runOnTerminal({"/bin/bash", shim},
                           {{"PATH", fakeBin.string()}, {"PELKO_CODEX_SHIM_CHAIN", longChain}}, root.path());
    EXPECT_NE(output.find(endMarker(127)), std::string::npos) << output;
    EXPECT_EQ(output.find(startMarker), std::string::npos) << output;
}

}  // namespace
}  // namespace pelko
