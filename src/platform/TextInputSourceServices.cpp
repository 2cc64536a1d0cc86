/*
 * Picks the IBus backend, and falls back to the null backend only when creating it returns null.
 */
#include "platform/TextInputSourceServices.hpp"

#include "platform/TextInputSourceIBusBackend.hpp"
#include "platform/TextInputSourceNullBackend.hpp"

namespace pelko {

std::shared_ptr<TextInputSourceServices> TextInputSourceServices::makeDefault() {
    if (auto backend = TextInputSourceIBusBackend::create()) return backend;
    return std::make_shared<TextInputSourceNullBackend>();
}

}  // namespace pelko
