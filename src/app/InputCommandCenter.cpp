/*
 * Routes the window's key presses and swipes. activateGestureMonitoring registers a key-down
 * monitor and a swipe monitor with the EventMonitoring it was given; each captures only a weak
 * pointer, so a monitor that outlives the center does nothing. Key presses become NativeKeyEvents
 * for the TerminalService set by attach, and its answer says whether the key was consumed.
 * Horizontal swipes call onPreviousProject or onNextProject.
 */
#include "app/InputCommandCenter.hpp"

#include "terminal/TerminalService.hpp"

namespace pelko {

std::shared_ptr<InputCommandCenter> InputCommandCenter::create(std::weak_ptr<EventMonitoring> events) {
    return std::make_shared<InputCommandCenter>(Passkey{}, std::move(events));
}

InputCommandCenter::InputCommandCenter(Passkey, std::weak_ptr<EventMonitoring> events)
    : events_(std::move(events)) {}

void InputCommandCenter::attach(std::weak_ptr<TerminalService> terminalService) {
    terminalService_ = std::move(terminalService);
}

NativeKeyEvent InputCommandCenter::nativeKeyEvent(const KeyPress& press) {
    auto event = NativeKeyEvent::fromGdk(press.keyval, press.keycode, press.modifierState, press.composing,
                                         press.character);
    event.returning = press.returning;
    event.continuing = press.continuing;
    return event;
}

void InputCommandCenter::activateGestureMonitoring() {
    // A second activation adds no second pair of monitors; only deactivateGestureMonitoring
    // empties monitors_.
    if (!monitors_.empty()) return;
    auto events = events_.lock();
    if (!events) return;
    std::weak_ptr<InputCommandCenter> weak = weak_from_this();
    monitors_.push_back(events->addKeyDownMonitor([weak](const KeyPress& press) {
        auto self = weak.lock();
        return self && self->handleKeyDown(press);
    }));
    monitors_.push_back(events->addSwipeMonitor([weak](const SwipeEvent& swipe) {
        if (auto self = weak.lock()) self->handleSwipe(swipe);
    }));
}

void InputCommandCenter::deactivateGestureMonitoring() {
    if (auto events = events_.lock()) {
        for (auto token : monitors_) events->removeMonitor(token);
    }
    // The tokens are dropped even when the event source is already gone, so a later activation
    // registers afresh.
    monitors_.clear();
}

bool InputCommandCenter::handleKeyDown(const KeyPress& press) {
    auto terminal = terminalService_.lock();
    // Before attach, or once the service is gone, every key reports unhandled.
    return terminal && terminal->handleNativeKeyDown(nativeKeyEvent(press));
}

void InputCommandCenter::handleSwipe(const SwipeEvent& swipe) {
    // A swipe with deltaX of exactly zero does nothing; a negative one means previous.
    if (swipe.deltaX < 0) {
        if (onPreviousProject) onPreviousProject();
    } else if (swipe.deltaX > 0) {
        if (onNextProject) onNextProject();
    }
}

}  // namespace pelko
