#pragma once
// DesktopUriLauncher: UriLaunching through GTK's URI launcher (the desktop's default application for
// the address's scheme, through the portal where GTK uses one), parented to the workspace window while
// it exists. A failure is logged with the address cut to its scheme and host (`loggedAs`), never whole.
//
// Main thread only.
#include <functional>
#include <memory>

#include "platform/gui/UriLaunching.hpp"

namespace pelko {

class WorkspaceWindow;

class DesktopUriLauncher final : public UriLaunching {
  public:
    using AddressForLog = std::function<std::string(const std::string& uri)>;
    DesktopUriLauncher(std::weak_ptr<WorkspaceWindow> parent, AddressForLog loggedAs);

    void launch(const std::string& uri) override;

  private:
    std::weak_ptr<WorkspaceWindow> parent_;
    AddressForLog loggedAs_;
};

}  // namespace pelko
