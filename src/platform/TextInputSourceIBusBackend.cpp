/*
 * Bridges IBus to TextInputSourceServices: create starts the client library and opens the shared
 * asynchronous bus, and the constructor finds IBus's general settings so that preloadedEngines can
 * read the enabled engine names. enabledKeyboardInputSources turns those names into engine
 * descriptions over the bus, each passed through describe, and currentKeyboardInputSource does the
 * same for the global engine. The ASCII and language lookups are built only on those two calls,
 * and select sets the global engine. Each call that reaches the daemon checks connected first, so
 * while none runs it yields nullopt or false.
 */
#include "platform/TextInputSourceIBusBackend.hpp"

#include <ibus.h>

#include <array>
#include <string_view>

namespace pelko {

namespace {

// Layouts whose letters are not ASCII.
constexpr std::array<std::string_view, 24> nonLatinLayouts{"am", "ara", "bd", "bg", "by", "cn", "ge", "gr",
                                                           "il", "in",  "ir", "kg", "kh", "kz", "la", "lk",
                                                           "mk", "mm",  "mn", "np", "rs", "ru", "th", "ua"};

constexpr const char* generalSettings = "org.freedesktop.ibus.general";
constexpr const char* preloadEnginesKey = "preload-engines";

IBusBus* asBus(void* bus) {
    return static_cast<IBusBus*>(bus);
}

// A null string from an IBus getter becomes empty, which describe takes as no language or no
// layout.
std::string text(const gchar* value) {
    return value ? std::string(value) : std::string();
}

TextInputSource fromDescription(IBusEngineDesc* description) {
    return TextInputSourceIBusBackend::describe(text(ibus_engine_desc_get_name(description)),
                                                text(ibus_engine_desc_get_language(description)),
                                                text(ibus_engine_desc_get_layout(description)));
}

}  // namespace

std::shared_ptr<TextInputSourceIBusBackend> TextInputSourceIBusBackend::create() {
    ibus_init();
    // IBus's connection is one per process, shared with GTK's input method module. It watches the
    // daemon's address file and connects whenever a daemon starts, also after this process, so it is
    // kept while no daemon runs; connecting does not hold up the start.
    IBusBus* bus = ibus_bus_new_async();
    // Null only when the bus object could not be made; makeDefault then falls back to the null
    // backend.
    if (!bus) return nullptr;
    return std::shared_ptr<TextInputSourceIBusBackend>(new TextInputSourceIBusBackend(bus));
}

TextInputSourceIBusBackend::TextInputSourceIBusBackend(void* bus) : bus_(bus) {
    // The engines the user enabled are IBus's preloaded engines, a setting of its own.
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    // The schema is looked up recursively in the default source. When it is not installed, or
    // lacks the preload key, settings_ stays null and preloadedEngines returns nothing.
    if (GSettingsSchema* schema =
            schemas ? g_settings_schema_source_lookup(schemas, generalSettings, TRUE) : nullptr) {
        if (g_settings_schema_has_key(schema, preloadEnginesKey))
            settings_ = g_settings_new_full(schema, nullptr, nullptr);
        g_settings_schema_unref(schema);
    }
}

TextInputSourceIBusBackend::~TextInputSourceIBusBackend() {
    if (settings_) g_object_unref(static_cast<GSettings*>(settings_));
    g_object_unref(asBus(bus_));
}

bool TextInputSourceIBusBackend::connected() const {
    return ibus_bus_is_connected(asBus(bus_));
}

TextInputSource TextInputSourceIBusBackend::describe(const std::string& name, const std::string& language,
                                                     const std::string& layout) {
    TextInputSource source;
    source.identifier = name;
    source.selectCapable = true;
    source.enabled = true;
    if (!language.empty()) source.language = language;
    // Engines with the "xkb:" prefix are layouts, and the variant in parentheses is cut off before
    // the check. For example, layout "us(intl)" gives base "us", which is not in nonLatinLayouts,
    // so asciiCapable is true. Without a '(' find gives npos and substr keeps the whole layout.
    if (name.rfind("xkb:", 0) == 0) {
        std::string base = layout.substr(0, layout.find('('));
        bool latin = true;
        for (auto other : nonLatinLayouts) {
            if (base == other) latin = false;
        }
        source.asciiCapable = latin;
        source.sourceType = keyboardLayoutType;
    } else {
        source.asciiCapable = false;
        source.sourceType = keyboardInputModeType;
        // Every Japanese engine shares one input mode; any other engine named n gets
        // "ibus.inputmethod.n".
        source.inputModeID = language == "ja" ? std::string(japaneseInputModeID) : "ibus.inputmethod." + name;
    }
    return source;
}

std::vector<std::string> TextInputSourceIBusBackend::preloadedEngines() const {
    std::vector<std::string> names;
    if (!settings_) return names;
    gchar** values = g_settings_get_strv(static_cast<GSettings*>(settings_), preloadEnginesKey);
    // A null array gives no names, and empty names are skipped; the strings are copied before
    // g_strfreev releases the array.
    for (gchar** value = values; value && *value; ++value) {
        if (**value) names.emplace_back(*value);
    }
    g_strfreev(values);
    return names;
}

std::optional<std::vector<TextInputSource>> TextInputSourceIBusBackend::enabledKeyboardInputSources() {
    if (!connected()) return std::nullopt;
    const auto names = preloadedEngines();
    std::vector<TextInputSource> sources;
    // No preloaded names gives an empty list rather than nullopt, without asking the daemon.
    if (names.empty()) return sources;
    std::vector<const gchar*> list;
    for (const auto& name : names) list.push_back(name.c_str());
    // ibus_bus_get_engines_by_names needs the array to end in null; the c_str pointers stay valid
    // while names lives.
    list.push_back(nullptr);
    // Names of engines that are not installed are left out.
    IBusEngineDesc** engines = ibus_bus_get_engines_by_names(asBus(bus_), list.data());
    if (!engines) return std::nullopt;
    // Each description is released once described, and the array itself after the loop.
    for (IBusEngineDesc** engine = engines; *engine; ++engine) {
        sources.push_back(fromDescription(*engine));
        g_object_unref(*engine);
    }
    g_free(engines);
    return sources;
}

std::optional<TextInputSource> TextInputSourceIBusBackend::currentKeyboardInputSource() {
    if (!connected()) return std::nullopt;
    IBusEngineDesc* description = ibus_bus_get_global_engine(asBus(bus_));
    if (!description) return std::nullopt;
    TextInputSource source = fromDescription(description);
    g_object_unref(description);
    return source;
}

std::optional<TextInputSource> TextInputSourceIBusBackend::currentASCIICapableKeyboardInputSource() {
    // The current source wins when it is ASCII-capable. Otherwise the first ASCII-capable enabled
    // source in preload order is returned: with a non-Latin layout current and a "us" layout
    // enabled, the "us" one is returned. When disconnected both steps fail and the result is
    // nullopt.
    if (auto current = currentKeyboardInputSource(); current && current->asciiCapable.value_or(false)) {
        return current;
    }
    for (const auto& source : enabledKeyboardInputSources().value_or(std::vector<TextInputSource>{})) {
        if (source.asciiCapable.value_or(false)) return source;
    }
    return std::nullopt;
}

std::optional<TextInputSource> TextInputSourceIBusBackend::inputSourceForLanguage(
    const std::string& language) {
    std::optional<TextInputSource> layout;
    for (const auto& source : enabledKeyboardInputSources().value_or(std::vector<TextInputSource>{})) {
        // A source without a language never matches, since an empty optional differs from any
        // string. The first matching input method is returned at once; otherwise the first
        // matching layout in preload order, or nullopt.
        if (source.language != language) continue;
        if (source.sourceType == std::string(keyboardInputModeType)) return source;
        if (!layout) layout = source;
    }
    return layout;
}

bool TextInputSourceIBusBackend::select(const TextInputSource& source) {
    // False without touching the bus while disconnected; otherwise IBus's own answer.
    return connected() && ibus_bus_set_global_engine(asBus(bus_), source.identifier.c_str());
}

}  // namespace pelko
