#include "config/PreviewTabsState.hpp"

#include <glib.h>

#include "platform/CutText.hpp"
#include "platform/LogLineText.hpp"

namespace pelko {

namespace {

constexpr std::size_t maxQuotedModeBytes = 64;

// The length of a value as json::encode writes it, measured only up to a bound: a snapshot far past
// the bound costs no more than one at it, whatever it holds (each control character of a string grows
// to a six-byte escape, so encoding a large one whole costs several times its parse).
class EncodedSize {
  public:
    explicit EncodedSize(std::size_t bound) : bound_(bound) {}

    // False as soon as the value is known to encode past the bound. A value nested no deeper than
    // json::maxValueDepth: the walk recurses once per level.
    bool add(const Json& value) {
        switch (value.type()) {
            case Json::value_t::object: {
                if (!grow(value.empty() ? 2 : 1)) return false;
                for (auto member = value.begin(); member != value.end(); ++member) {
                    if (!addString(member.key()) || !grow(1) || !add(member.value()) || !grow(1))
                        return false;
                }
                return true;
            }
            case Json::value_t::array: {
                if (!grow(value.empty() ? 2 : 1)) return false;
                for (const auto& element : value) {
                    if (!add(element) || !grow(1)) return false;
                }
                return true;
            }
            case Json::value_t::string:
                return addString(value.get_ref<const std::string&>());
            case Json::value_t::null:
            case Json::value_t::boolean:
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
            case Json::value_t::number_float:
            case Json::value_t::binary:
            case Json::value_t::discarded:
                // A scalar is short: its own encoding says how long it is.
                return grow(json::encode(value).size());
        }
        return true;
    }

  private:
    bool grow(std::size_t bytes) {
        size_ += bytes;
        return size_ <= bound_;
    }

    // Quotes and escapes as the encoder writes them ("/" as "\/", control characters as "\n" or
    // "\u001b"); text that is not UTF-8 is encoded itself, once it is known to fit before replacing,
    // which never shortens it.
    bool addString(const std::string& text) {
        const std::size_t before = size_;
        if (!grow(2)) return false;
        std::size_t i = 0;
        while (i < text.size()) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80) {
                // GLib, as the encoder, takes no overlong form, surrogate or point past U+10FFFF.
                const gunichar point =
                    g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
                if (point == static_cast<gunichar>(-1) || point == static_cast<gunichar>(-2)) {
                    size_ = before;
                    if (text.size() + 2 > bound_ - size_) return grow(text.size() + 2);
                    return grow(json::encode(Json(text)).size());
                }
                const auto length = static_cast<std::size_t>(g_unichar_to_utf8(point, nullptr));
                if (!grow(length)) return false;
                i += length;
                continue;
            }
            const bool shortEscape = c == '"' || c == '\\' || c == '/' || c == '\b' || c == '\f' ||
                                     c == '\n' || c == '\r' || c == '\t';
            if (!grow(shortEscape ? 2 : c < 0x20 ? 6 : 1)) return false;
            ++i;
        }
        return true;
    }

    std::size_t bound_;
    std::size_t size_ = 0;
};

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
        return EncodedSize(maxEncodedBytes).add(snapshot);
    } catch (const std::exception&) {
        return true;  // not encodable: decoding reports it
    }
}

}  // namespace pelko
