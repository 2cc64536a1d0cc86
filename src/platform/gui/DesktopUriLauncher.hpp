#pragma once
// DesktopUriLauncher: UriLaunching through GTK's URI launcher (the desktop's default application for
// the address's scheme, through the portal where GTK uses one), parented to the window its owner names
// at each launch (the workspace window, the sign-in window) while that exists. A failure is logged with
// the address cut to its scheme and host (`loggedAs`), never whole.
//
// Main thread only.
#include <functional>
#include <string>

#include "platform/gui/UriLaunching.hpp"

namespace pelko {

class DesktopUriLauncher final : public UriLaunching {
  public:
    using AddressForLog = std::function<std::string(const std::string& uri)>;
    // The GtkWindow* to parent a launch to, or null.
    using ParentWindow = std::function<void*()>;
    DesktopUriLauncher(ParentWindow parent, AddressForLog loggedAs);

    void launch(const std::string& uri) override;

  private:
    ParentWindow parent_;
    AddressForLog loggedAs_;
};

}  // namespace pelko
