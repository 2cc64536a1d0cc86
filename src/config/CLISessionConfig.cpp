/*
 * Builds the titles that new terminal sessions get, and converts one session's settings to and
 * from the JSON object kept in the configuration.
 */
#include "config/CLISessionConfig.hpp"

#include "platform/CutText.hpp"

namespace pelko {

std::string CLISessionConfig::numberedTitle(std::size_t number) {
    return "CLI #" + std::to_string(number);
}

std::string CLISessionConfig::cutTitle(std::string_view title) {
    // A title within the limit is kept whole; a longer one, say 1500 bytes, keeps at most its
    // first 1024 bytes, cut on a character boundary, followed by the three-byte ellipsis.
    if (title.size() <= maxTitleBytes) return std::string(title);
    return std::string(CutText::head(title, maxTitleBytes)) + "\u2026";
}

Json CLISessionConfig::toJson() const {
    Json object = Json::object();
    object["id"] = id.string();
    object["title"] = title;
    object["workingDirectory"] = workingDirectory;
    object["shell"] = shell;
    // An absent project leaves the key out entirely rather than writing null.
    if (projectId) object["projectId"] = projectId->string();
    return object;
}

CLISessionConfig CLISessionConfig::fromJson(const Json& value) {
    CLISessionConfig session;
    session.id = json::reqUuid(value, "id");
    session.title = json::reqString(value, "title");
    session.workingDirectory = json::reqString(value, "workingDirectory");
    session.shell = json::reqString(value, "shell");
    session.projectId = json::optUuid(value, "projectId");
    return session;
}

}  // namespace pelko
