// GitService: the working tree by section.
#include "git/GitService.hpp"

namespace pelko {

void GitService::fetchWorkingTree(const Uuid& projectID) {
    enqueue(projectID, Refusal::result, "git status",
            [](GitService& self, const Project& project) { self.runWorkingTree(project); });
}

void GitService::runWorkingTree(const Project& project) {
    // Only the project folder's files, named from it: porcelain v2 names paths from where git runs
    // unless a configuration says from the top.
    auto result = runGit({"-c", "status.relativePaths=true", "status", "--porcelain=v2", "--branch",
                          "--untracked-files=all", "--", "."},
                         project.metadata, false, true);
    // A failed listing is an empty tree, without a message.
    auto entries =
        result.ok() ? workingTreeParser_.parse(result.value()) : std::vector<GitWorkingTreeEntry>{};
    auto payload = GitWorkingTreePayload::make(entries, project.id);
    send([&](GitServiceEventSink& sink) { sink.gitServiceDidLoadWorkingTree(payload); });
}

}  // namespace pelko
