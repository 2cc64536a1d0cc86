/*
 * Converts between JSON text and Json values and reads typed members out of decoded objects.
 * `encode` first refuses non-finite numbers and nesting past maxValueDepth, then dumps compact
 * text and escapes every slash; `parse` feeds the library's SAX parser into ValueBuilder, which
 * builds without recursion and settles repeated keys. The readers come in families: the *Value
 * ones convert one value or give nullopt, the *Field ones take a possibly null object pointer and
 * never throw, the opt* ones throw DecodeError on a wrong type or a non-object, the req* ones also
 * throw when a key is missing, and the as* ones throw without naming a key. A null member counts
 * as missing everywhere except in `presentField`.
 */
#include "platform/Json.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace pelko::json {

namespace {

// Refuses what cannot be written, before anything walks the value recursively: a non-finite number,
// or arrays and objects nested deeper than maxValueDepth (dumping is recursive). Without recursion.
void rejectUnencodable(const Json& value) {
    // The root is at depth 0 and each container one level below its parent. With maxValueDepth 2,
    // [[1]] passes (depths 1 and 2) while [[[]]] throws at its third array.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->is_number_float() && !std::isfinite(node->get<double>())) {
            throw EncodeError("non-finite number");
        }
        if (!node->is_structured()) continue;
        if (depth + 1 > maxValueDepth) throw EncodeError("nested too deeply");
        // Iterating an object visits its values, so every member value is checked; keys are
        // strings and need no check.
        for (const auto& element : *node) pending.emplace_back(&element, depth + 1);
    }
}

// Builds a value from the parser's events, without recursion, in time linear in the text but for one
// sort of each object's keys (n log n, whatever the keys). The library's own builder looks each new
// key up in the ordered object by linear search, quadratic in an object's keys, and as an object grows
// it copies the members already in it, recursively, so a deep member overflows the stack. Here an open
// object gathers its members in an array as key, value, key, value, ... and becomes an object when it
// closes: its keys are sorted once to find repeats, and each value moved, never copied. A repeated key
// keeps its first place and takes the last value, as the library's builder does.
class ValueBuilder {
  public:
    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
    bool string(Json::string_t& value) { return add(Json(std::move(value))); }
    // Returning false stops sax_parse, so binary input makes `parse` give nullopt.
    bool binary(Json::binary_t&) { return false; }
    // A key is stored as a plain string element, so in a gathered object keys sit at even
    // positions and each value follows its key.
    bool key(Json::string_t& value) { return add(Json(std::move(value))); }
    // Objects and arrays both start as arrays; only end_object turns the gathered array into an
    // object.
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool end_object() {
        // A pointer into the parent's array (or to `result`); the assignment at the end replaces
        // the gathered array in that same place.
        Json& pending = *open_.back();
        open_.pop_back();
        auto& items = pending.get_ref<Json::array_t&>();
        // Members in key order, each key's first place before its later ones: a sort rather than a hash
        // index, so that no choice of keys makes it quadratic.
        const std::size_t count = items.size() / 2;
        // stable_sort keeps equal keys in source order, so the first of each run is the key's
        // first place and the last is its last value.
        std::vector<std::size_t> byKey(count);
        for (std::size_t at = 0; at < count; ++at) byKey[at] = at;
        const auto keyAt = [&](std::size_t at) -> const std::string& {
            return items[2 * at].get_ref<const std::string&>();
        };
        std::stable_sort(byKey.begin(), byKey.end(),
                         [&](std::size_t left, std::size_t right) { return keyAt(left) < keyAt(right); });
        // For each member, the later member whose value it takes, or itself; repeats are left out.
        std::vector<std::size_t> valueFrom(count);
        std::vector<bool> repeated(count, false);
        // For {"a":1,"b":2,"a":3} the items are a,1,b,2,a,3 and byKey sorts to 0,2,1; the run of
        // "a" marks member 2 repeated and gives member 0 the value of member 2, so the object is
        // {"a":3,"b":2}.
        for (std::size_t run = 0; run < count;) {
            std::size_t end = run + 1;
            while (end < count && keyAt(byKey[end]) == keyAt(byKey[run])) repeated[byKey[end++]] = true;
            valueFrom[byKey[run]] = byKey[end - 1];
            run = end;
        }
        Json object(Json::value_t::object);
        // Appends straight to the ordered object's underlying list with no key lookup, since
        // repeats are already left out; members follow each key's first place in the text.
        auto& list = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
        list.reserve(count);
        for (std::size_t at = 0; at < count; ++at) {
            if (repeated[at]) continue;
            list.emplace_back(std::move(items[2 * at].get_ref<std::string&>()),
                              std::move(items[2 * valueFrom[at] + 1]));
        }
        pending = std::move(object);
        return true;
    }
    // Any syntax error stops the parse, and `parse` then gives nullopt.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Holds the whole value once sax_parse returns true.
    Json result;

  private:
    bool add(Json value) {
        // Only a scalar at the top level arrives with nothing open.
        if (open_.empty()) {
            result = std::move(value);
        } else {
            open_.back()->get_ref<Json::array_t&>().push_back(std::move(value));
        }
        return true;
    }
    // An object is gathered as an array until it closes. A container's place in its parent stays put
    // while it is open: the parent grows only after it closes.
    bool open() {
        if (open_.empty()) {
            result = Json::array();
            open_.push_back(&result);
        } else {
            // emplace_back returns the new element; the pointer stays valid because the parent
            // array only grows again after this child closes.
            open_.push_back(&open_.back()->get_ref<Json::array_t&>().emplace_back(Json::array()));
        }
        return true;
    }

    std::vector<Json*> open_;
};

// Missing or null -> nullptr.
const Json* member(const Json& object, std::string_view key) {
    // Throws when the holder is not an object, whereas the *Field readers just give nullptr.
    if (!object.is_object()) throw DecodeError("not an object (key: " + std::string(key) + ")");
    auto found = object.find(std::string(key));
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

[[noreturn]] void wrongType(std::string_view key, const char* expected) {
    throw DecodeError("expected " + std::string(expected) + " (key: " + std::string(key) + ")");
}

[[noreturn]] void missing(std::string_view key) {
    throw DecodeError("missing (key: " + std::string(key) + ")");
}

template <class T>
std::optional<T> checked(std::optional<T> value, std::string_view key, const char* expected) {
    if (!value) wrongType(key, expected);
    return value;
}

template <class T>
T required(std::optional<T> value, std::string_view key) {
    if (!value) missing(key);
    return std::move(*value);
}

}  // namespace

std::string encode(const Json& value) {
    rejectUnencodable(value);
    // Compact, non-ASCII left as UTF-8, and invalid UTF-8 replaced with U+FFFD rather than thrown
    // on.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(text.size());
    // A slash only occurs inside strings, and no byte of a multibyte UTF-8 sequence equals it, so
    // "\/" is always a valid escape: "a/b" becomes "a\/b".
    for (char c : text) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

// Same depth counting as rejectUnencodable: with limit 1, [] gives false and [[]] gives true; a
// scalar never nests, even with limit 0.
bool nestsDeeperThan(const Json& value, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth + 1 > limit) return true;
        for (const auto& element : *node) pending.emplace_back(&element, depth + 1);
    }
    return false;
}

std::optional<Json> parse(std::string_view text) noexcept {
    // noexcept: any exception thrown while building, from allocation or from the builder, becomes
    // nullopt too.
    try {
        ValueBuilder builder;
        if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
        return std::move(builder.result);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> stringValue(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<bool> boolValue(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<std::int64_t> integerValue(const Json& value, std::int64_t min, std::int64_t max) {
    std::int64_t result = 0;
    if (value.is_number_unsigned()) {
        auto unsignedValue = value.get<std::uint64_t>();
        // Values above INT64_MAX arrive as unsigned and cannot fit.
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        result = static_cast<std::int64_t>(unsignedValue);
    } else if (value.is_number_integer()) {
        result = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        double number = value.get<double>();
        // 2^63 is exactly representable; anything at or above it does not fit.
        if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
            number >= 9223372036854775808.0) {
            return std::nullopt;
        }
        result = static_cast<std::int64_t>(number);
    } else {
        return std::nullopt;
    }
    // Both bounds are inclusive.
    if (result < min || result > max) return std::nullopt;
    return result;
}

std::optional<double> numberValue(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    // Integers count too and are converted to double.
    return value.get<double>();
}

std::optional<Uuid> uuidValue(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return Uuid::parse(value.get_ref<const std::string&>());
}

std::optional<std::vector<std::string>> stringArrayValue(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> strings;
    strings.reserve(value.size());
    for (const auto& element : value) {
        // One non-string element fails the whole array.
        if (!element.is_string()) return std::nullopt;
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

// Unlike `field`, a member present with value null is returned here.
const Json* presentField(const Json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto found = object->find(std::string(key));
    return found == object->end() ? nullptr : &*found;
}

// Missing, null or a null `object` pointer all give nullptr; the typed *Field readers add a wrong
// type to these.
const Json* field(const Json* object, std::string_view key) {
    const Json* value = presentField(object, key);
    return value && !value->is_null() ? value : nullptr;
}

std::optional<std::string> stringField(const Json* object, std::string_view key) {
    const Json* value = field(object, key);
    return value ? stringValue(*value) : std::nullopt;
}

std::optional<bool> boolField(const Json* object, std::string_view key) {
    const Json* value = field(object, key);
    return value ? boolValue(*value) : std::nullopt;
}

std::optional<std::int64_t> integerField(const Json* object, std::string_view key, std::int64_t min,
                                         std::int64_t max) {
    const Json* value = field(object, key);
    return value ? integerValue(*value, min, max) : std::nullopt;
}

std::optional<double> numberField(const Json* object, std::string_view key) {
    const Json* value = field(object, key);
    return value ? numberValue(*value) : std::nullopt;
}

std::optional<Uuid> uuidField(const Json* object, std::string_view key) {
    const Json* value = field(object, key);
    return value ? uuidValue(*value) : std::nullopt;
}

std::optional<std::vector<std::string>> stringArrayField(const Json* object, std::string_view key) {
    const Json* value = field(object, key);
    return value ? stringArrayValue(*value) : std::nullopt;
}

const Json* objectField(const Json* object, std::string_view key) {
    const Json* value = field(object, key);
    return value && value->is_object() ? value : nullptr;
}

const Json* arrayField(const Json* object, std::string_view key) {
    const Json* value = field(object, key);
    return value && value->is_array() ? value : nullptr;
}

std::optional<std::string> optString(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    return checked(stringValue(*value), key, "string");
}

std::optional<bool> optBool(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    return checked(boolValue(*value), key, "boolean");
}

std::optional<std::int64_t> optInteger(const Json& object, std::string_view key, std::int64_t min,
                                       std::int64_t max) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    // Read without bounds first, so that a non-integer and an out-of-range integer give different
    // errors: 5.5 gives "expected integer (key: n)" and 500 with max 100 gives "expected integer
    // in range (key: n)".
    auto result = integerValue(*value);
    if (!result) wrongType(key, "integer");
    if (*result < min || *result > max) wrongType(key, "integer in range");
    return result;
}

std::optional<double> optNumber(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    return checked(numberValue(*value), key, "number");
}

std::optional<Uuid> optUuid(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    return checked(uuidValue(*value), key, "UUID");
}

const Json* optObject(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    // Missing or null gives nullptr; only a present value of another type throws.
    if (value && !value->is_object()) wrongType(key, "object");
    return value;
}

const Json* optArray(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value && !value->is_array()) wrongType(key, "array");
    return value;
}

// A null value counts as missing here, so it throws "missing", not a wrong type.
std::string reqString(const Json& object, std::string_view key) {
    return required(optString(object, key), key);
}

bool reqBool(const Json& object, std::string_view key) {
    return required(optBool(object, key), key);
}

std::int64_t reqInteger(const Json& object, std::string_view key, std::int64_t min, std::int64_t max) {
    return required(optInteger(object, key, min, max), key);
}

Uuid reqUuid(const Json& object, std::string_view key) {
    return required(optUuid(object, key), key);
}

const Json& reqObject(const Json& object, std::string_view key) {
    const Json* value = optObject(object, key);
    if (!value) missing(key);
    return *value;
}

const Json& reqArray(const Json& object, std::string_view key) {
    const Json* value = optArray(object, key);
    if (!value) missing(key);
    return *value;
}

// The as* readers take a bare value, so their errors name no key.
std::string asString(const Json& value) {
    auto text = stringValue(value);
    if (!text) throw DecodeError("expected string");
    return std::move(*text);
}

Uuid asUuid(const Json& value) {
    auto id = uuidValue(value);
    if (!id) throw DecodeError("expected UUID");
    return *id;
}

std::vector<std::string> asStringArray(const Json& value) {
    if (!value.is_array()) throw DecodeError("expected array");
    std::vector<std::string> strings;
    strings.reserve(value.size());
    // Throws at the first element that is not a string.
    for (const auto& element : value) strings.push_back(asString(element));
    return strings;
}

}  // namespace pelko::json
