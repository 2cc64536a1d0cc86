#include <gtest/gtest.h>

#include "app/NavigationPolicy.hpp"

namespace pelko {
namespace {

using Decision = NavigationPolicy::Decision;

Decision decide(const std::string& uri, bool userGesture, bool newWindow = false, bool redirect = false) {
    return NavigationPolicy::decide({uri, userGesture, redirect, newWindow});
}

// Only the application's own page loads; the user's web and mail links go to the default handler.
TEST(NavigationPolicyTest, OnlyTheApplicationsPageLoadsAndOnlyWhatTheUserOpensIsHandedOff) {
    for (bool gesture : {false, true}) {
        EXPECT_EQ(decide("app://bundle/index.html?second", gesture), Decision::load);
        EXPECT_EQ(decide("APP://bundle/", gesture), Decision::load);
        EXPECT_EQ(decide("about:blank", gesture), Decision::load);
        // Frames whose content would run with an origin of their own, or someone else's.
        for (const char* other : {"about:srcdoc", "about:blankx", "data:text/html,<p>", "blob:app://bundle/1",
                                  "file:///etc/passwd", "javascript:alert(1)", "ftp://host/", "", "app"}) {
            EXPECT_EQ(decide(other, gesture), Decision::refuse) << other;
        }
    }
    for (const char* external :
         {"http://127.0.0.1:8000/page", "HTTPS://example.com/", "mailto:a@example.com"}) {
        EXPECT_EQ(decide(external, true), Decision::handOff) << external;
        EXPECT_EQ(decide(external, true, true), Decision::handOff) << external;
        EXPECT_EQ(decide(external, false), Decision::refuse) << external;
        EXPECT_EQ(decide(external, false, true), Decision::refuse) << external;
        EXPECT_EQ(decide(external, true, false, true), Decision::refuse) << external;
    }
    // No second web view opens, not even for the application's page.
    EXPECT_EQ(decide("app://bundle/index.html", true, true), Decision::refuse);
    EXPECT_EQ(decide("about:blank", true, true), Decision::refuse);
}

// The sign-in window shows the web; of what it cannot show, only a mail address the user opens leaves
// it, for the default handler, and nothing it cannot show is let through to fail its load.
TEST(NavigationPolicyTest, TheSignInWindowLoadsTheWebAndHandsOnlyTheUsersMailLinksOff) {
    const auto inSignIn = [](const std::string& uri, bool userGesture, bool redirect = false) {
        return NavigationPolicy::decideInSignInWindow({uri, userGesture, redirect, false});
    };
    for (bool gesture : {false, true}) {
        for (const char* page : {"https://github.com/login", "HTTP://127.0.0.1:8000/authorize?x=1",
                                 "about:blank", "data:text/html,<p>", "blob:https://github.com/1"})
            EXPECT_EQ(inSignIn(page, gesture), Decision::load) << page;
        for (const char* other : {"ssh://github.com/", "tel:+1555", "file:///etc/passwd", "app://bundle/",
                                  "x-github-client://openRepo/", "javascript:alert(1)", "", "mailto"})
            EXPECT_EQ(inSignIn(other, gesture), Decision::refuse) << other;
    }
    EXPECT_EQ(inSignIn("mailto:support@github.com", true), Decision::handOff);
    EXPECT_EQ(inSignIn("MAILTO:support@github.com", true), Decision::handOff);
    EXPECT_EQ(inSignIn("mailto:support@github.com", false), Decision::refuse);
    EXPECT_EQ(inSignIn("mailto:support@github.com", true, true), Decision::refuse);
}

TEST(NavigationPolicyTest, OnlyTheApplicationsPageMaySpeakOnTheChannel) {
    EXPECT_TRUE(NavigationPolicy::isOwnPage("app://bundle/"));
    for (const char* other :
         {"", "about:blank", "http://127.0.0.1/app://bundle/", "appx://bundle/", "data:app:"})
        EXPECT_FALSE(NavigationPolicy::isOwnPage(other)) << other;
}

TEST(NavigationPolicyTest, ALoggedAddressKeepsOnlyItsSchemeAndHost) {
    EXPECT_EQ(NavigationPolicy::loggedAddress("HTTPS://User:Secret@Example.COM:8443/path?token=x#f"),
              "https://example.com");
    EXPECT_EQ(NavigationPolicy::loggedAddress("http://[::1]:8080/a"), "http://[::1]");
    EXPECT_EQ(NavigationPolicy::loggedAddress("http://127.0.0.1?q=1"), "http://127.0.0.1");
    EXPECT_EQ(NavigationPolicy::loggedAddress("mailto:someone@example.com?subject=x"), "mailto:");
    EXPECT_EQ(NavigationPolicy::loggedAddress("data:text/html,<script>secret</script>"), "data:");
    EXPECT_EQ(NavigationPolicy::loggedAddress(""), "an address without a scheme");
    // A host cannot start a log line of its own.
    EXPECT_EQ(NavigationPolicy::loggedAddress("http://a\nb/"), "http://a\\nb");
    EXPECT_LE(NavigationPolicy::loggedAddress("http://" + std::string(5000, 'a') + "/").size(), 320u);
}

}  // namespace
}  // namespace pelko
