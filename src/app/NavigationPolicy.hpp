#pragma once
// NavigationPolicy: what the window's web view may load, and from which page the channel is answered.
//
// Only the application's own page loads, in the main frame and in any frame: addresses of the "app"
// scheme and about:blank (the fallback page, and an empty frame, which holds only what the page itself
// writes into it). A navigation the user starts (a click, a key) to an http, https or mailto address is
// handed to the user's default handler instead, and the window stays where it is; every other address,
// every navigation a script starts without the user, every redirect hop elsewhere and every new window
// is refused. WebKitGTK cannot tell which frame posted a script message, so keeping other frames from
// loading is what keeps them off the channel; a message is handled only while the main frame's page is
// of the "app" scheme.
//
// Pure; the addresses it is given come from the page and are untrusted.
#include <string>
#include <string_view>

#include "platform/gui/NavigationRequest.hpp"

namespace pelko {

class NavigationPolicy {
  public:
    enum class Decision { load, handOff, refuse };

    static Decision decide(const NavigationRequest& request);
    // The sign-in window's own rule, for what is not its callback: it shows the web (GitHub's pages and
    // wherever the user follows a link from them), so web addresses and the engine's own (about:,
    // data:, blob:) load there; of the rest, what `decide` hands off (a mail address the user opens)
    // goes to the default handler, and anything else is refused. Either way the window stays on its
    // page, and the sign-in goes on.
    static Decision decideInSignInWindow(const NavigationRequest& request);
    // The main frame's page may use the channel.
    static bool isOwnPage(std::string_view uri);
    // The address cut to its scheme and host, fit for one log line: "https://example.com",
    // "mailto:"; the path, query, user name and port are left out.
    static std::string loggedAddress(std::string_view uri);
};

}  // namespace pelko
