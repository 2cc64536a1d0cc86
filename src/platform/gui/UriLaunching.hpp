#pragma once
// UriLaunching: hands an address to the user's default handler for its scheme (a browser, a mail
// program). Returns at once; the handler starts on its own, and a failure is only logged.
//
// Main thread only.
#include <string>

namespace pelko {

class UriLaunching {
  public:
    virtual ~UriLaunching() = default;
    virtual void launch(const std::string& uri) = 0;
};

}  // namespace pelko
