/*
 * Builds the environment and argument lists for the dashboard's git queries and hands them to a
 * GitProcessRunning. `run` and `runBounded` differ only in that the bounded one also passes a
 * GitProcessLimits carrying the standard output cap.
 */
#include "dashboard/DashboardGitCommand.hpp"

#include "platform/Environment.hpp"

namespace pelko::dashboard_git {

namespace {

const Environment::Map& gitEnvironment() {
    // Built once, on first call, from the process environment as it is at that moment, so later
    // changes to the environment are never seen. A function-local static is initialized only once
    // even when several pool threads reach it together.
    static const Environment::Map environment = [] {
        Environment::Map values = Environment::process().all();
        values["GIT_TERMINAL_PROMPT"] = "0";
        values["GIT_OPTIONAL_LOCKS"] = "0";
        values["LC_ALL"] = "C";
        return values;
    }();
    return environment;
}

}  // namespace

std::filesystem::path projectFolder(const ProjectMetadata& project) {
    return project.rootFolder();
}

GitProcessExecutionResult run(GitProcessRunning& runner, std::vector<std::string> arguments,
                              const std::filesystem::path& folder) {
    // The caller's copy gets "git" put first, so callers list only the subcommand and its options.
    arguments.insert(arguments.begin(), "git");
    return runner.run(arguments, folder, gitEnvironment());
}

GitProcessExecutionResult runBounded(GitProcessRunning& runner, std::vector<std::string> arguments,
                                     const std::filesystem::path& folder, std::size_t maxStdout) {
    arguments.insert(arguments.begin(), "git");
    GitProcessLimits limits;
    limits.maxStdout = maxStdout;
    return runner.runWithin(arguments, folder, gitEnvironment(), limits);
}

}  // namespace pelko::dashboard_git
