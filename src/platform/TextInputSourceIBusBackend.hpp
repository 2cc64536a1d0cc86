#pragma once
// TextInputSourceIBusBackend: the input sources of the IBus daemon. The enabled sources are the
// engines IBus preloads (its "preload-engines" setting, in that order; names of engines not installed
// are left out). Keyboard layouts ("xkb:" engines) are plain layouts, ASCII-capable unless their layout
// writes another script; every other engine is an input method that composes text (Japanese ones with
// the Japanese input mode). Selecting sets IBus's global engine.
//
// The daemon is followed as it starts, stops and restarts, also when it starts after this process:
// while none runs there are no sources, no current one, and nothing is selected. Main thread only; each
// call is a short synchronous exchange with the daemon.
#include <memory>
#include <string>
#include <vector>

#include "platform/TextInputSourceServices.hpp"

namespace pelko {

class TextInputSourceIBusBackend final : public TextInputSourceServices {
  public:
    static std::shared_ptr<TextInputSourceIBusBackend> create();
    ~TextInputSourceIBusBackend() override;

    std::optional<std::vector<TextInputSource>> enabledKeyboardInputSources() override;
    std::optional<TextInputSource> currentKeyboardInputSource() override;
    std::optional<TextInputSource> currentASCIICapableKeyboardInputSource() override;
    std::optional<TextInputSource> inputSourceForLanguage(const std::string& language) override;
    bool select(const TextInputSource& source) override;

    // How an engine (name, language, layout) appears as a source.
    static TextInputSource describe(const std::string& name, const std::string& language,
                                    const std::string& layout);

  private:
    explicit TextInputSourceIBusBackend(void* bus);
    bool connected() const;
    std::vector<std::string> preloadedEngines() const;

    void* bus_;
    void* settings_ = nullptr;  // GSettings of IBus's general settings; null when not installed
};

}  // namespace pelko
