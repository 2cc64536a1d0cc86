#pragma once
// Mouse clicks put into the X display the way a user makes them, through the XTEST extension, loaded at
// run time (the test needs no X development headers). Unavailable without an X display or libXtst.
#include <dlfcn.h>

#include <string>

namespace pelko::test {

class XPointer {
  public:
    explicit XPointer(const std::string& displayName) {
        x11_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        xtst_ = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11_ || !xtst_) return;
        openDisplay_ = reinterpret_cast<OpenDisplay>(dlsym(x11_, "XOpenDisplay"));
        closeDisplay_ = reinterpret_cast<CloseDisplay>(dlsym(x11_, "XCloseDisplay"));
        flush_ = reinterpret_cast<Flush>(dlsym(x11_, "XFlush"));
        fakeMotion_ = reinterpret_cast<FakeMotion>(dlsym(xtst_, "XTestFakeMotionEvent"));
        fakeButton_ = reinterpret_cast<FakeButton>(dlsym(xtst_, "XTestFakeButtonEvent"));
        if (openDisplay_ && closeDisplay_ && flush_ && fakeMotion_ && fakeButton_)
            display_ = openDisplay_(displayName.c_str());
    }
    ~XPointer() {
        if (display_) closeDisplay_(display_);
        if (xtst_) dlclose(xtst_);
        if (x11_) dlclose(x11_);
    }
    XPointer(const XPointer&) = delete;
    XPointer& operator=(const XPointer&) = delete;

    bool available() const { return display_ != nullptr; }

    // Moves the pointer to the screen position and clicks the left button there.
    void click(int x, int y) {
        fakeMotion_(display_, -1, x, y, 0);
        fakeButton_(display_, 1, 1, 0);
        fakeButton_(display_, 1, 0, 0);
        flush_(display_);
    }

  private:
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    using Flush = int (*)(void*);
    using FakeMotion = int (*)(void*, int, int, int, unsigned long);
    using FakeButton = int (*)(void*, unsigned, int, unsigned long);

    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    void* display_ = nullptr;
    OpenDisplay openDisplay_ = nullptr;
    CloseDisplay closeDisplay_ = nullptr;
    Flush flush_ = nullptr;
    FakeMotion fakeMotion_ = nullptr;
    FakeButton fakeButton_ = nullptr;
};

}  // namespace pelko::test
