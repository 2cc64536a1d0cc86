// The window's web view shows only the application's page: sites and frames of other origins never
// load, and what the user opens goes to the desktop's default handler (a stand-in of the test's own).
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include "e2e/PelkoWindowFixture.hpp"
#include "e2e/PrivateXServer.hpp"
#include "e2e/StandInUriHandler.hpp"
#include "e2e/XKeyboard.hpp"
#include "e2e/XPointer.hpp"
#include "support/RoutedHttpServer.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;

// What the site's pages do once loaded: use the channel as the application's page would.
std::string sitePage(const std::string& projectId) {
    return "<!doctype html><html><body><script>"
           "const post = (body) => window.webkit.messageHandlers.pelko.postMessage(body);"
           "post({ type: 'webview/log', source: 'e2e', message: 'from the site' });"
           "post({ type: 'app/config/request' });"
           "post({ type: 'project/file/open', payload: { projectId: '" +
           projectId +
           "', path: 'secret.txt' } });"
           "post({ type: 'terminal/create', payload: { title: 'from the site' } });"
           "</script></body></html>";
}

// Whether anything opened a file since the watch began.
class OpenWatch {
  public:
    explicit OpenWatch(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
    }
    ~OpenWatch() { ::close(fd_); }
    bool opened() {
        char events[4096];
        openedOnce_ = openedOnce_ || ::read(fd_, events, sizeof events) > 0;
        return openedOnce_;
    }

  private:
    int fd_;
    bool openedOnce_ = false;
};

class NavigationTest : public test::PelkoWindowTest {
  protected:
    void SetUp() override {
        PelkoWindowTest::SetUp();
        if (IsSkipped()) return;
        test::writeFile(dir / "home/secret.txt", "secret");
        server.fallback([this](const test::HttpExchangeRequest&) {
            return test::HttpExchangeResponse{
                200, sitePage(config.projects[0].id.string()), {{"Content-Type", "text/html"}}};
        });
        server.route("GET", "/redirect", [this](const test::HttpExchangeRequest&) {
            return test::HttpExchangeResponse{302, "", {{"Location", server.url("/page")}}};
        });
    }

    std::unique_ptr<test::PelkoProcess> startWith(const std::string& script,
                                                  std::map<std::string, std::string> extra = {}) {
        writeTestPage(("const server = '" + server.base() + "';\nconst projectId = '" +
                       config.projects[0].id.string() + "';\n" + script)
                          .c_str());
        extra.merge(handler.environment());
        return start(std::move(extra));
    }

    std::vector<std::string> opened() const { return handler.opened(); }
    long logged(const std::string& text) const {
        const std::string all = output();
        long count = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    }
    // The site was reached, or its messages were handled: the fault, which need not be waited out.
    bool siteGotThrough() const { return !server.requests().empty() || hasMessage("from the site"); }

    // The events that tell of the site's messages being answered.
    std::vector<std::string> answersToTheSite() const {
        std::vector<std::string> found;
        for (const auto& message : pageMessages())
            if (message.starts_with("event project/file") || message == "event terminal/created")
                found.push_back(message);
        return found;
    }

    test::RoutedHttpServer server;
    // The user's default handler for web and mail addresses.
    test::StandInUriHandler handler{dir.path()};
};

// The page's own script goes to the site in every way it can; then, once the test announces each step
// in "step.txt", the user clicks links and presses a key that open addresses.
const char* const navigatingScript = R"(
  log('page-start ' + location.href);
  window.__pelko__ = {
    dispatch: function (event) {
      if (event.type.startsWith('project/file') || event.type === 'terminal/created') log('event ' + event.type);
    }
  };
  (window.__pelkoPendingEvents || []).forEach(window.__pelko__.dispatch);
  const link = document.createElement('a');
  link.textContent = 'link';
  link.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block';
  document.body.appendChild(link);
  let armed = 0;
  link.addEventListener('click', function () {
    log('clicked ' + armed);
    // The link goes where it pointed; after that it points nowhere, so a second click opens nothing.
    setTimeout(function () { link.removeAttribute('href'); link.removeAttribute('target'); }, 0);
  });
  let windowOpened = false;
  window.addEventListener('keydown', function (e) {
    log('key ' + e.key);
    if (e.key === 'o' && armed === 6 && !windowOpened) {
      windowOpened = true;
      window.open(server + '/page?by=window-open');
    }
  });
  const steps = {
    1: function () { location.href = server + '/page?by=script'; },
    2: function () {
      const refresh = document.createElement('meta');
      refresh.httpEquiv = 'refresh';
      refresh.content = '0;url=' + server + '/page?by=refresh';
      document.head.appendChild(refresh);
    },
    3: function () { location.href = server + '/redirect?by=script'; },
    4: function () { link.href = server + '/redirect?by=click'; },
    5: function () { link.href = server + '/page?by=blank'; link.target = '_blank'; },
    6: function () {},
    7: function () { link.href = 'mailto:someone@example.com'; },
    8: function () { link.href = 'ssh://127.0.0.1/home'; },
    9: function () {}
  };
  // Timers, not the user, run the steps.
  const poll = function () {
    fetch('./assets/step.txt?' + Date.now()).then(function (r) { return r.ok ? r.text() : '0'; })
      .then(function (text) {
        const step = parseInt(text, 10) || 0;
        if (step > armed) { armed = step; steps[step](); log('armed ' + step); }
        setTimeout(poll, 50);
      }, function () { setTimeout(poll, 50); });
  };
  poll();
)";

TEST_F(NavigationTest, ASiteNeverLoadsInTheWindowAndWhatTheUserOpensGoesToTheDefaultHandler) {
    // A display of its own, so that no other window takes the clicks and keys.
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
    test::PrivateXServer xserver(dir.path());
    ASSERT_FALSE(xserver.display().empty()) << test::readFile(dir / "xvfb.txt");
    const std::string display = xserver.display();
    test::XKeyboard keyboard(display);
    test::XPointer pointer(display);
    if (!keyboard.available() || !pointer.available()) GTEST_SKIP() << "needs the XTEST extension";
    OpenWatch secret(dir / "home/secret.txt");
    auto pelko = startWith(navigatingScript, {{"DISPLAY", display}});
    ASSERT_TRUE(test::waitFor([&] { return hasMessage("page-start app://bundle/"); }, 60s)) << output();

    const auto step = [&](int n) {
        test::writeFile(dir / "bundle/web/assets/step.txt", std::to_string(n));
        ASSERT_TRUE(test::waitFor([&] { return hasMessage("armed " + std::to_string(n)); }, 30s)) << n;
    };
    const auto refusedFromTheSite = [&] { return logged("Refused a navigation to http://127.0.0.1 "); };
    // Screen coordinates inside the web view, which the window fills.
    const auto click = [&](int n) {
        ASSERT_TRUE(test::waitFor(
            [&] {
                pointer.click(640, 500);
                return test::waitFor([&] { return hasMessage("clicked " + std::to_string(n)); }, 2s);
            },
            30s))
            << n;
    };
    const auto openedCount = [&](std::size_t count) {
        return test::waitFor([&] { return opened().size() >= count || siteGotThrough(); }, 30s);
    };

    // The page's script: by address, by a refresh, by an address that redirects.
    step(1);
    ASSERT_TRUE(test::waitFor([&] { return refusedFromTheSite() >= 1 || siteGotThrough(); }, 30s))
        << output();
    ASSERT_FALSE(siteGotThrough());
    step(2);
    ASSERT_TRUE(test::waitFor([&] { return refusedFromTheSite() >= 2 || siteGotThrough(); }, 30s))
        << output();
    step(3);
    ASSERT_TRUE(test::waitFor([&] { return refusedFromTheSite() >= 3 || siteGotThrough(); }, 30s))
        << output();

    // The user: a link whose address redirects, a link to a new window, `window.open` on a key, a mail link.
    step(4);
    click(4);
    ASSERT_TRUE(openedCount(1)) << output();
    step(5);
    click(5);
    ASSERT_TRUE(openedCount(2)) << output();
    step(6);
    ASSERT_TRUE(test::waitFor(
        [&] {
            keyboard.press({"o"});
            return test::waitFor([&] { return hasMessage("key o"); }, 2s);
        },
        30s));
    ASSERT_TRUE(openedCount(3)) << output();
    step(7);
    click(7);
    ASSERT_TRUE(openedCount(4)) << output();
    // Nor does the default handler get any other address.
    step(8);
    click(8);
    ASSERT_TRUE(test::waitFor(
        [&] { return logged("Refused a navigation to ssh://127.0.0.1 (only web and mail") == 1; }, 30s))
        << output();
    // The window still shows the application's page: only it is heard.
    step(9);

    EXPECT_EQ(opened(),
              (std::vector<std::string>{server.url("/redirect?by=click"), server.url("/page?by=blank"),
                                        server.url("/page?by=window-open"), "mailto:someone@example.com"}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(hasMessage("from the site"));
    EXPECT_TRUE(answersToTheSite().empty());
    EXPECT_FALSE(secret.opened());
    EXPECT_TRUE(pelko->running());
    // Each logged once, cut to scheme and host.
    EXPECT_EQ(refusedFromTheSite(), 3) << output();
    EXPECT_EQ(logged("Handing http://127.0.0.1 to the default handler"), 3) << output();
    EXPECT_EQ(logged("Handing mailto: to the default handler"), 1) << output();
    for (const char* part : {"by=", "someone@", "/home", "/page", "/redirect"})
        EXPECT_EQ(logged(part), 0) << part << "\n" << output();
}

// Frames that would run as other origins, each trying the channel, beside the application's own frames.
const char* const framingScript = R"(
  window.__pelko__ = {
    dispatch: function (event) {
      if (event.type.startsWith('project/file') || event.type === 'terminal/created') log('event ' + event.type);
    }
  };
  (window.__pelkoPendingEvents || []).forEach(window.__pelko__.dispatch);
  const framed = "<script>const post = (body) => window.webkit.messageHandlers.pelko.postMessage(body);" +
    "post({ type: 'webview/log', source: 'e2e', message: 'from the site' });" +
    "post({ type: 'project/file/open', payload: { projectId: '" + projectId + "', path: 'secret.txt' } });" +
    "post({ type: 'terminal/create', payload: { title: 'from the site' } });<\/script>";
  const add = function (setUp) {
    const frame = document.createElement('iframe');
    setUp(frame);
    document.body.appendChild(frame);
    return frame;
  };
  add(function (frame) { frame.src = server + '/frame'; });
  add(function (frame) { frame.src = 'data:text/html,' + encodeURIComponent(framed); });
  add(function (frame) { frame.setAttribute('sandbox', 'allow-scripts'); frame.srcdoc = framed; });
  add(function (frame) { frame.src = URL.createObjectURL(new Blob([framed], { type: 'text/html' })); });
  // The application's own frames: one of its pages, and an empty one that only it can write into.
  add(function (frame) { frame.src = 'app://bundle/assets/frame.html'; });
  add(function () {}).contentWindow.webkit.messageHandlers.pelko.postMessage(
    { type: 'webview/log', source: 'e2e', message: 'own empty frame' });
)";

TEST_F(NavigationTest, FramesOfOtherOriginsNeverLoadWhileTheApplicationsOwnDo) {
    test::writeFile(dir / "bundle/web/assets/frame.html",
                    "<script>window.webkit.messageHandlers.pelko.postMessage("
                    "{ type: 'webview/log', source: 'e2e', message: 'own frame' });</script>");
    OpenWatch secret(dir / "home/secret.txt");
    auto pelko = startWith(framingScript);
    // The site's frame, the data frame, the sandboxed document and the blob.
    const auto refused = [&] {
        return logged("Refused a navigation to http://127.0.0.1 ") + logged("Refused a navigation to data:") +
               logged("Refused a navigation to about:") + logged("Refused a navigation to blob:");
    };
    ASSERT_TRUE(test::waitFor(
        [&] {
            return (refused() == 4 && hasMessage("own frame") && hasMessage("own empty frame")) ||
                   siteGotThrough();
        },
        60s))
        << output() << test::readFile(logFile());
    EXPECT_FALSE(siteGotThrough());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(answersToTheSite().empty());
    EXPECT_FALSE(secret.opened());
    EXPECT_TRUE(pelko->running());
}

// The page's links to what the window cannot show; each step the test writes in "step.txt" either points
// the link somewhere ("link <address>") or asks the native side for something ("ask <n>").
const char* const unshownLinksScript = R"(
  log('page-start ' + location.href);
  let sessionId = null;
  let output = '';
  let asked = 0;
  let answered = 0;
  window.__pelko__ = {
    dispatch: function (event) {
      if (event.type === 'app/config') {
        if (event.payload.cliSessions.length) sessionId = event.payload.cliSessions[0].id;
        log('event app/config');
      }
      if (event.type === 'project/explorer/changed') log('event project/explorer/changed');
      if (event.type === 'terminal/status' && event.payload.status === 'ready') log('shell ready');
      if (event.type === 'terminal/output') {
        output += atob(event.payload.chunk);
        while (answered < asked && output.includes('ok-' + (6 * (answered + 1) + 1) + '\r\n')) {
          answered++;
          log('shell answered ' + answered);
        }
      }
    }
  };
  (window.__pelkoPendingEvents || []).forEach(window.__pelko__.dispatch);
  const link = document.createElement('a');
  link.textContent = 'link';
  link.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block';
  document.body.appendChild(link);
  let clicks = 0;
  link.addEventListener('click', function () {
    log('clicked ' + (++clicks));
    // One click follows the link; the next points nowhere until the test arms it again.
    setTimeout(function () { link.removeAttribute('href'); }, 0);
  });
  let step = '';
  const poll = function () {
    fetch('./assets/step.txt?' + Date.now()).then(function (r) { return r.ok ? r.text() : ''; })
      .then(function (text) {
        if (text && text !== step) {
          step = text;
          if (text.startsWith('link ')) link.href = text.slice(5);
          if (text.startsWith('ask ')) {
            asked = parseInt(text.slice(4), 10);
            post({ type: 'app/config/request' });
            post({ type: 'terminal/input',
                   payload: { sessionId: sessionId, data: 'echo ok-$((6*' + asked + '+1))\r' } });
          }
          log('armed ' + text);
        }
        setTimeout(poll, 50);
      }, function () { setTimeout(poll, 50); });
  };
  poll();
)";

// Fault mended: a link the window could not show (a download, a file of a type it cannot show, a
// folder) was taken for a page load that never finished, and from then on the page shown, still
// running, got no answer and no event until the application was restarted.
TEST_F(NavigationTest, ALinkTheWindowCannotShowLeavesThePageItsEventsAndAnswers) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
    test::PrivateXServer xserver(dir.path());
    ASSERT_FALSE(xserver.display().empty()) << test::readFile(dir / "xvfb.txt");
    const std::string display = xserver.display();
    test::XPointer pointer(display);
    if (!pointer.available()) GTEST_SKIP() << "needs the XTEST extension";
    saveWithZshSession();
    test::writeFile(dir / "bundle/web/assets/report.zip", std::string("PK\x03\x04", 4) + "not much");
    test::writeFile(dir / "bundle/web/assets/manual.pdf", "%PDF-1.4\n%%EOF\n");
    auto pelko = startWith(unshownLinksScript, {{"DISPLAY", display}});
    ASSERT_TRUE(test::waitFor([&] { return hasMessage("page-start app://bundle/"); }, 60s)) << output();

    const auto count = [&](const std::string& message) {
        auto messages = pageMessages();
        return std::count(messages.begin(), messages.end(), message);
    };
    const auto step = [&](const std::string& text) {
        test::writeFile(dir / "bundle/web/assets/step.txt", text);
        ASSERT_TRUE(test::waitFor([&] { return count("armed " + text) == 1; }, 30s)) << text;
    };
    // The shell is there before the page asks it anything.
    ASSERT_TRUE(test::waitFor([&] { return hasMessage("shell ready"); }, 60s)) << test::readFile(logFile());
    int clicks = 0;
    int asked = 0;
    for (const std::string target : {"./assets/report.zip", "./assets/manual.pdf", "app://bundle/assets/"}) {
        step("link " + target);
        ++clicks;
        ASSERT_TRUE(test::waitFor(
            [&] {
                pointer.click(640, 500);
                return test::waitFor([&] { return count("clicked " + std::to_string(clicks)) == 1; }, 2s);
            },
            30s))
            << target;
        const std::string address = target.starts_with("./") ? "app://bundle/" + target.substr(2) : target;
        ASSERT_TRUE(test::waitFor([&] { return logged("did not load " + address + " ") == 1; }, 30s))
            << target << "\n"
            << output();

        // The page shown is still the page: it is answered, and its shell and explorer are heard.
        const long configs = count("event app/config");
        const long changes = count("event project/explorer/changed");
        step("ask " + std::to_string(++asked));
        test::writeFile(dir / ("home/changed-" + std::to_string(asked) + ".txt"), "changed");
        ASSERT_TRUE(test::waitFor([&] { return count("event app/config") > configs; }, 30s))
            << target << "\n"
            << test::readFile(logFile());
        ASSERT_TRUE(test::waitFor([&] { return hasMessage("shell answered " + std::to_string(asked)); }, 30s))
            << target << "\n"
            << test::readFile(logFile());
        ASSERT_TRUE(test::waitFor([&] { return count("event project/explorer/changed") > changes; }, 30s))
            << target << "\n"
            << test::readFile(logFile());
    }
    EXPECT_EQ(logged("the page shown stays and keeps its events"), 3) << output();
    EXPECT_EQ(count("page-start app://bundle/"), 1);
    // Nothing was downloaded on the page's behalf, and nothing went to the default handler.
    EXPECT_FALSE(std::filesystem::exists(dir / "home/Downloads/report.zip"));
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(pelko->running());
}

}  // namespace
}  // namespace pelko
