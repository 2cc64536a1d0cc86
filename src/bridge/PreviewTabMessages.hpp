#pragma once
// PreviewTabMessages: the page's preview-tab messages ("previewTabs/*": a snapshot to persist, and
// notices that are only logged) and the preview tabs sent to the page on activation. Main thread.
// A project id is logged as sent only once it parses as a UUID; a notice's id that does not is logged
// cut to `loggedIdBytes` with its control characters escaped.
#include <cstddef>
#include <string>

#include "platform/Json.hpp"
#include "platform/Uuid.hpp"

namespace pelko {

class BridgeContext;

struct PreviewTabMessages {
    static constexpr std::size_t loggedIdBytes = 64;

    static void handle(BridgeContext& context, const std::string& type, const Json* payload);
    // "previewTab:hydrate", then "previewTab:warning" when tabs lost their files.
    static void dispatchPreviewTabs(BridgeContext& context, const Uuid& projectID);
};

}  // namespace pelko
