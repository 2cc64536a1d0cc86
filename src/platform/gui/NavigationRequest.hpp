#pragma once
// NavigationRequest: a load the web view asks leave for, in its main frame or in any frame (WebKitGTK
// does not say which), or a new window the page asks for. Plain value.
#include <string>

namespace pelko {

struct NavigationRequest {
    std::string uri;
    // Started by the user: a click or a key in the page, not its scripts alone.
    bool userGesture = false;
    // A hop of a redirect, which the user did not choose.
    bool redirect = false;
    // A new window (a link with a target, `window.open`); none is ever opened.
    bool newWindow = false;
};

}  // namespace pelko
