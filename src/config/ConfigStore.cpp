/*
 * Keeps the application configuration in memory as a published value and mirrors it to config.json
 * in the storage directory. bootstrap loads that file, or writes the built-in default when there
 * is none. Every change method except bootstrap goes through update: it applies the change, may
 * fill in defaults, copies projects into resumeProjects and saves the whole file, logging a failed
 * save instead of returning it. A file that could not be read or decoded is flagged, and the next
 * save sets it aside before overwriting it. Subscribers may see up to three values per change,
 * because update sets the value in steps.
 */
#include "config/ConfigStore.hpp"

#include <glib.h>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include "platform/AtomicFile.hpp"
#include "platform/Json.hpp"
#include "platform/ProjectPath.hpp"

namespace fs = std::filesystem;

namespace pelko {

namespace {

// "." and ".." resolved, repeated and trailing separators removed; relative paths stay relative.
std::string normalized(const fs::path& path) {
    return ProjectPath::standardize(path.string());
}

// Shown in log lines: bytes that are not UTF-8 (and control characters) escaped.
std::string printable(const std::string& path) {
    // g_strescape returns newly allocated memory, which is freed right after it is copied into the
    // string.
    gchar* escaped = g_strescape(path.c_str(), nullptr);
    std::string text(escaped);
    g_free(escaped);
    return text;
}

}  // namespace

// "readFailed" is only the starting value; each code sets its own name.
std::string ConfigStoreError::description() const {
    const char* name = "readFailed";
    switch (code) {
        case Code::readFailed:
            name = "readFailed";
            break;
        case Code::decodeFailed:
            name = "decodeFailed";
            break;
        case Code::encodeFailed:
            name = "encodeFailed";
            break;
        case Code::writeFailed:
            name = "writeFailed";
            break;
    }
    // With an empty detail only the code name is returned, e.g. "writeFailed"; otherwise it reads
    // "writeFailed (detail: …)".
    return detail.empty() ? std::string(name) : std::string(name) + " (detail: " + detail + ")";
}

ConfigStore::ConfigStore(const fs::path& storageDirectory)
    : config_(AppConfig::builtInDefault(XdgFolders::process().home.string())),
      homePath_(XdgFolders::process().home.string()),
      filePath_(storageDirectory / "config.json"),
      logger_("app.pelko.config", "persistence") {
    std::error_code error;
    // symlink_status counts a dangling link at that path as existing, so no directory is created
    // over it; errors are ignored here.
    if (!fs::exists(fs::symlink_status(storageDirectory, error))) {
        // A failure shows up later as failed saves.
        fs::create_directories(storageDirectory, error);
    }
    // The count of removed leftovers is logged only when it is nonzero.
    if (auto removed = removeStaleTemporaries(storageDirectory, "config.json"))
        logger_.notice("config: removed " + std::to_string(removed) +
                       " temporary files of interrupted saves");
}

AppConfig ConfigStore::config() const {
    return config_.value();
}

std::optional<ProjectMetadata> ConfigStore::project(const Uuid& id) const {
    // Linear scan that returns a copy of the first project with that ID.
    for (const auto& project : config_.value().projects) {
        if (project.id == id) return project;
    }
    return std::nullopt;
}

std::vector<ProjectMetadata> ConfigStore::listActiveProjects() const {
    return config_.value().projects;
}

Subscription ConfigStore::subscribe(std::function<void(const AppConfig&)> handler) {
    return config_.subscribe(std::move(handler));
}

std::optional<ConfigStoreError> ConfigStore::bootstrap() {
    std::error_code error;
    // The error_code overload of exists returns false on an error, so a failed check is also
    // treated as no file: the default is written and any earlier unreadable flag is cleared.
    if (!fs::exists(filePath_, error)) {
        unreadableFileOnDisk_ = false;
        config_.set(AppConfig::builtInDefault(homePath_).ensuringDefaults(homePath_));
        return persistReporting();
    }
    std::string contents;
    if (auto readError = readWholeFile(filePath_, contents)) {
        // The flag makes the next save set this file aside instead of overwriting it; memory keeps
        // the constructor's default.
        unreadableFileOnDisk_ = true;
        return ConfigStoreError{ConfigStoreError::Code::readFailed, readError.message()};
    }
    auto parsed = json::parse(contents);
    if (!parsed) {
        unreadableFileOnDisk_ = true;
        return ConfigStoreError{ConfigStoreError::Code::decodeFailed, "malformed JSON"};
    }
    try {
        // Any std::exception from decoding counts as decodeFailed; the in-memory value is left
        // unchanged in that case.
        AppConfig loaded = AppConfig::fromJson(*parsed, homePath_);
        unreadableFileOnDisk_ = false;
        // Defaults are filled in memory only; nothing is written, so the file may differ from
        // memory until the next change.
        config_.set(loaded.ensuringDefaults(homePath_));
        return std::nullopt;
    } catch (const std::exception& decodeError) {
        unreadableFileOnDisk_ = true;
        return ConfigStoreError{ConfigStoreError::Code::decodeFailed, decodeError.what()};
    }
}

std::optional<ConfigStoreError> ConfigStore::persist() {
    std::string text;
    try {
        // Encoding runs first, so an encode failure leaves the file on disk and the unreadable
        // flag untouched.
        text = json::encode(config_.value().toJson());
    } catch (const std::exception& encodeError) {
        return ConfigStoreError{ConfigStoreError::Code::encodeFailed, encodeError.what()};
    }
    // The unreadable file is set aside only when a save is about to replace it; if that fails,
    // nothing is written and the file survives.
    if (unreadableFileOnDisk_ && !preserveUnreadableFile()) {
        return ConfigStoreError{ConfigStoreError::Code::writeFailed, "the unreadable file could not be kept"};
    }
    if (auto writeError = writeFileAtomically(filePath_, text)) {
        return ConfigStoreError{ConfigStoreError::Code::writeFailed, writeError.message()};
    }
    return std::nullopt;
}

bool ConfigStore::preserveUnreadableFile() {
    fs::path target;
    if (auto error = keepUnreadableFile(filePath_, target)) {
        logger_.error("config: could not keep the unreadable configuration file: " + error.message());
        return false;
    }
    // An empty target gives no log line.
    if (!target.empty())
        logger_.notice("config: kept the unreadable configuration file as " + target.filename().string());
    // Cleared only after success, so a failed attempt to keep the file is retried on the next
    // save.
    unreadableFileOnDisk_ = false;
    return true;
}

void ConfigStore::update(bool ensureDefaults, const std::function<void(AppConfig&)>& mutate) {
    // Works on a copy; the mutated value is published before defaults and the resume list are
    // applied.
    AppConfig changed = config_.value();
    mutate(changed);
    config_.set(std::move(changed));
    if (ensureDefaults) config_.set(config_.value().ensuringDefaults(homePath_));
    // With at least one project, resumeProjects copies projects after every change. Closing the
    // last project leaves the previous list in place, so resumeWorkspace can restore it.
    if (!config_.value().projects.empty()) {
        AppConfig withResume = config_.value();
        withResume.resumeProjects = withResume.projects;
        config_.set(std::move(withResume));
    }
    // Memory stays authoritative; the failure is logged and every later change writes the whole
    // file again.
    (void)persistReporting();
}

std::optional<ConfigStoreError> ConfigStore::persistReporting() {
    // failedSaves_ counts consecutive failures; the first success after them is logged and the
    // count reset.
    auto error = persist();
    if (error) {
        ++failedSaves_;
        logger_.error(
            "config: failed to save config.json; the change is kept in memory and the next change "
            "tries again: " +
            error->description());
    } else if (failedSaves_ > 0) {
        logger_.notice("config: config.json saved again after " + std::to_string(failedSaves_) +
                       " failed saves");
        failedSaves_ = 0;
    }
    return error;
}

std::string ConfigStore::workingDirectory(const std::optional<Uuid>& projectId) const {
    return cliWorkingDirectory(projectId, config_.value().projects, homePath_);
}

void ConfigStore::setActiveProject(const Uuid& id) {
    // An unknown ID changes nothing and triggers no save.
    if (!project(id)) return;
    update(true, [&](AppConfig& config) { config.activeProjectID = id; });
}

void ConfigStore::reorderProjects(const std::vector<Uuid>& ids) {
    // An empty list returns before update, so nothing is saved.
    if (ids.empty()) return;
    update(true, [&](AppConfig& config) {
        auto& projects = config.projects;
        // With fewer than two projects the order stays as it is, but update still saves.
        if (projects.size() < 2) return;
        std::map<Uuid, ProjectMetadata> lookup;
        for (const auto& project : projects) lookup.emplace(project.id, project);
        std::vector<ProjectMetadata> reordered;
        // The listed IDs come first in the given order; unknown IDs are skipped, and repeats are
        // skipped because the first match erased them from lookup. Example: projects A,B,C with
        // ids [C,X,A,C] gives C,A, and then B is appended below, for C,A,B.
        for (const Uuid& id : ids) {
            auto found = lookup.find(id);
            if (found == lookup.end()) continue;
            reordered.push_back(std::move(found->second));
            lookup.erase(found);
        }
        // When no listed ID matched, reordered stays empty and the original order is kept.
        if (!reordered.empty()) {
            for (const auto& project : projects) {
                auto found = lookup.find(project.id);
                if (found == lookup.end()) continue;
                reordered.push_back(std::move(found->second));
                lookup.erase(found);
            }
        }
        // Assigned only when the order actually differs.
        if (reordered.size() == projects.size() && reordered != projects) projects = std::move(reordered);
    });
}

std::vector<ProjectMetadata> ConfigStore::openProjects(const std::vector<fs::path>& folders) {
    const AppConfig& current = config_.value();
    // When every project is a sample, the opened folders replace them, and no sample is matched as
    // an existing project.
    const bool onlySamples =
        !current.projects.empty() &&
        std::all_of(current.projects.begin(), current.projects.end(),
                    [](const ProjectMetadata& p) { return ProjectMetadata::isSampleId(p.id); });

    // The home folder as written and as resolved, so a home reached through a link still shortens.
    std::vector<std::string> homes{normalized(homePath_)};
    std::error_code error;
    // A failure to resolve the home folder leaves only the written form to compare against.
    fs::path canonicalHome = fs::canonical(homePath_, error);
    if (!error && canonicalHome.string() != homes.front()) homes.push_back(canonicalHome.string());
    auto shortened = [&](const std::string& path) {
        for (const auto& home : homes) {
            // Example with home /home/u: /home/u gives "~", /home/u/src/app gives "~/src/app", and
            // any path outside every home form is kept as it is.
            if (auto relative = ProjectPath::relativeTo(path, home))
                return relative->empty() ? std::string("~") : "~/" + *relative;
        }
        return path;
    };
    auto sameFolder = [&](const ProjectMetadata& project, const std::string& resolved) {
        return project.rootFolder().string() == resolved;
    };

    struct Opened {
        ProjectMetadata project;
        bool isNew;
    };
    std::vector<Opened> results;
    std::unordered_set<std::string> seen;
    for (const auto& folder : folders) {
        // Paths that fail to become absolute, or that are not directories, are skipped without a
        // log line.
        fs::path standardized = normalized(fs::absolute(folder, error));
        if (error || !fs::is_directory(standardized, error)) continue;
        // Resolving links makes one folder reached by two paths match once, both within this call
        // and against existing projects.
        fs::path resolvedPath = fs::canonical(standardized, error);
        if (error) continue;
        std::string resolved = resolvedPath.string();
        // config.json holds UTF-8 text only: such a path would be stored with U+FFFD in place of its
        // bytes and point at another folder after a restart.
        if (!g_utf8_validate(resolved.data(), static_cast<gssize>(resolved.size()), nullptr)) {
            logger_.error("config: cannot open " + printable(resolved) +
                          " as a project: its path is not valid UTF-8, which config.json cannot hold");
            continue;
        }
        // A folder already seen in this call is skipped.
        if (!seen.insert(resolved).second) continue;
        if (!onlySamples) {
            auto existing = std::find_if(current.projects.begin(), current.projects.end(),
                                         [&](const ProjectMetadata& p) { return sameFolder(p, resolved); });
            // An existing project is reused: it is not added again, but it can still become active
            // below.
            if (existing != current.projects.end()) {
                results.push_back({*existing, false});
                continue;
            }
        }
        // A root path has no filename, so the whole resolved path becomes the name.
        std::string name = resolvedPath.has_filename() ? resolvedPath.filename().string() : resolved;
        results.push_back(
            {ProjectMetadata{Uuid::random(), std::move(name), shortened(resolved), std::nullopt, {}}, true});
    }
    // When no folder was usable, nothing changes and nothing is saved.
    if (results.empty()) return {};

    update(true, [&](AppConfig& config) {
        if (onlySamples) config.projects.clear();
        for (const auto& opened : results) {
            if (opened.isNew) config.projects.push_back(opened.project);
        }
        // The first usable folder in the request becomes active, whether it was new or already
        // open.
        config.activeProjectID = results.front().project.id;
        // Each opened project gets one session if it has none yet.
        for (const auto& opened : results) ensureInitialCLISession(opened.project.id, config, homePath_);
    });
    std::vector<ProjectMetadata> projects;
    projects.reserve(results.size());
    for (auto& opened : results) projects.push_back(std::move(opened.project));
    return projects;
}

void ConfigStore::ensureInitialCLISession(const Uuid& projectId, AppConfig& config,
                                          const std::string& homePath) {
    auto isProject = [&](const ProjectMetadata& project) { return project.id == projectId; };
    // Nothing is added for a project missing from the configuration, or for one that already has
    // any session.
    if (std::none_of(config.projects.begin(), config.projects.end(), isProject)) return;
    auto belongs = [&](const CLISessionConfig& session) { return session.projectId == projectId; };
    if (std::any_of(config.cliSessions.begin(), config.cliSessions.end(), belongs)) return;
    config.cliSessions.push_back(CLISessionConfig{Uuid::random(), CLISessionConfig::numberedTitle(1),
                                                  cliWorkingDirectory(projectId, config.projects, homePath),
                                                  CLISessionConfig::defaultShell, projectId});
}

std::optional<ProjectMetadata> ConfigStore::nextProject(const std::optional<Uuid>& after) const {
    const auto& projects = config_.value().projects;
    if (projects.empty()) return std::nullopt;
    // An absent or unknown ID yields the first project. The search wraps: with three projects, the
    // one at index 2 is followed by (2+1)%3 = 0.
    for (std::size_t i = 0; after && i < projects.size(); ++i) {
        if (projects[i].id == *after) return projects[(i + 1) % projects.size()];
    }
    return projects.front();
}

std::optional<ProjectMetadata> ConfigStore::previousProject(const std::optional<Uuid>& before) const {
    const auto& projects = config_.value().projects;
    if (projects.empty()) return std::nullopt;
    for (std::size_t i = 0; before && i < projects.size(); ++i) {
        // Adding size before subtracting avoids unsigned underflow: index 0 gives (0+3-1)%3 = 2,
        // the last project.
        if (projects[i].id == *before) return projects[(i + projects.size() - 1) % projects.size()];
    }
    return projects.back();
}

CLISessionConfig ConfigStore::addCLISession(const std::optional<std::string>& title,
                                            const std::optional<Uuid>& projectId) {
    const auto& sessions = config_.value().cliSessions;
    // Sessions with no project count together, because the two absent IDs compare equal. With two
    // matching sessions, an untitled new one becomes "CLI #3".
    auto sameProject = std::count_if(sessions.begin(), sessions.end(), [&](const CLISessionConfig& session) {
        return session.projectId == projectId;
    });
    CLISessionConfig session{Uuid::random(),
                             title
                                 ? CLISessionConfig::cutTitle(*title)
                                 : CLISessionConfig::numberedTitle(static_cast<std::size_t>(sameProject) + 1),
                             workingDirectory(projectId), CLISessionConfig::defaultShell, projectId};
    // The stored session and the returned one are the same value.
    update(true, [&](AppConfig& config) { config.cliSessions.push_back(session); });
    return session;
}

void ConfigStore::removeCLISession(const Uuid& id) {
    // An unknown ID removes nothing, but the file is still saved.
    update(true, [&](AppConfig& config) {
        std::erase_if(config.cliSessions, [&](const CLISessionConfig& session) { return session.id == id; });
    });
}

std::optional<ConfigStore::CloseProjectResult> ConfigStore::closeProject(const Uuid& id) {
    if (!project(id)) return std::nullopt;
    CloseProjectResult result;
    // Unlike the other changes, this one does not fill in defaults.
    update(false, [&](AppConfig& config) {
        for (const auto& session : config.cliSessions) {
            if (session.projectId == id) result.removedSessionIDs.push_back(session.id);
        }
        std::erase_if(config.cliSessions,
                      [&](const CLISessionConfig& session) { return session.projectId == id; });
        std::erase_if(config.projects, [&](const ProjectMetadata& project) { return project.id == id; });
        // Closing the last project leaves no active project; closing the active one makes the
        // first remaining project active.
        if (config.projects.empty()) {
            config.activeProjectID.reset();
        } else if (config.activeProjectID == id) {
            config.activeProjectID = config.projects.front().id;
        }
        result.nextActiveID = config.activeProjectID;
    });
    return result;
}

std::optional<Uuid> ConfigStore::resumeWorkspace() {
    // An empty resume list changes nothing and returns no ID.
    if (config_.value().resumeProjects.empty()) return std::nullopt;
    update(true, [](AppConfig& config) {
        config.projects = config.resumeProjects;
        auto named = std::any_of(config.projects.begin(), config.projects.end(),
                                 [&](const ProjectMetadata& p) { return config.activeProjectID == p.id; });
        // The stored active ID is kept when it is among the restored projects; otherwise the first
        // of them becomes active.
        if (!named && !config.projects.empty()) config.activeProjectID = config.projects.front().id;
    });
    // Read after update, so it reflects any defaults filled in during the change.
    return config_.value().activeProjectID;
}

}  // namespace pelko
