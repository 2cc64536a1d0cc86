#include "config/PreviewTabsState.hpp"

#include "platform/CutText.hpp"
#include "platform/LogLineText.hpp"

namespace pelko {

namespace {

constexpr std::size_t maxQuotedModeBytes = 64;

}  // namespace

std::string_view previewTabViewModeText(PreviewTabViewMode mode) {
    switch (mode) {
        case PreviewTabViewMode::markdown:
            return "markdown";
        case PreviewTabViewMode::rendered:
            return "rendered";
        case PreviewTabViewMode::source:
            return "source";
    }
    return "source";
}

PreviewTabViewMode previewTabViewModeFromText(std::string_view text) {
    for (auto mode :
         {PreviewTabViewMode::markdown, PreviewTabViewMode::rendered, PreviewTabViewMode::source}) {
        if (previewTabViewModeText(mode) == text) return mode;
    }
    // The text is the page's and the error is logged: only a short, escaped cut of it is quoted.
    throw DecodeError("unknown view mode: " +
                      LogLineText::escaped(CutText::shortened(text, maxQuotedModeBytes)));
}

Json PreviewTabSnapshot::toJson() const {
    Json object = Json::object();
    object["id"] = id;
    object["path"] = path;
    object["title"] = title;
    object["isDirty"] = isDirty;
    object["viewMode"] = std::string(previewTabViewModeText(viewMode));
    object["lastOpenedAt"] = lastOpenedAt;
    return object;
}

PreviewTabSnapshot PreviewTabSnapshot::fromJson(const Json& value) {
    PreviewTabSnapshot tab;
    tab.id = json::reqString(value, "id");
    tab.path = json::reqString(value, "path");
    tab.title = json::reqString(value, "title");
    tab.isDirty = json::reqBool(value, "isDirty");
    tab.viewMode = previewTabViewModeFromText(json::reqString(value, "viewMode"));
    tab.lastOpenedAt = json::reqInteger(value, "lastOpenedAt");
    return tab;
}

Json PreviewTabsState::toJson() const {
    Json object = Json::object();
    if (activeTabId) object["activeTabId"] = *activeTabId;
    Json array = Json::array();
    for (const auto& tab : tabs) array.push_back(tab.toJson());
    object["tabs"] = std::move(array);
    object["version"] = version;
    return object;
}

PreviewTabsState PreviewTabsState::fromJson(const Json& value) {
    PreviewTabsState state;
    state.activeTabId = json::optString(value, "activeTabId");
    for (const Json& element : json::reqArray(value, "tabs"))
        state.tabs.push_back(PreviewTabSnapshot::fromJson(element));
    state.version = json::reqInteger(value, "version");
    return state;
}

bool PreviewTabsState::withinBounds(const Json& snapshot) {
    if (snapshot.is_object()) {
        auto tabs = snapshot.find("tabs");
        if (tabs != snapshot.end() && tabs->is_array() && tabs->size() > maxTabs) return false;
    } else if (snapshot.is_array() && snapshot.size() > maxTabs) {
        return false;
    }
    // A page value this deep is no snapshot, and encoding it would recurse once per level.
    if (json::nestsDeeperThan(snapshot, json::maxValueDepth)) return false;
    try {
        return json::encode(snapshot).size() <= maxEncodedBytes;
    } catch (const std::exception&) {
        return true;  // not encodable: decoding reports it
    }
}

}  // namespace pelko
