#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/Json.hpp"

namespace pelko {
namespace {

// Keys come out in the order they were set ("zeta" before "alpha"), not sorted, and "/" becomes
// "\/" both in keys' values and nested objects.
TEST(JsonTest, EncodesCompactlyWithEscapedSlashesInFieldOrder) {
    Json value;
    value["zeta"] = "a/b</script>";
    value["alpha"] = Json::array({1, 2.5, true, nullptr});
    value["mid"] = Json::object({{"path", "/usr/bin"}});
    EXPECT_EQ(json::encode(value),
              R"({"zeta":"a\/b<\/script>","alpha":[1,2.5,true,null],"mid":{"path":"\/usr\/bin"}})");
    // The round trip shows the escaping is undone by parse, so the encoded text compares equal to
    // the original value.
    EXPECT_EQ(json::parse(json::encode(value)), value);
}

TEST(JsonTest, ReplacesInvalidUtf8) {
    // Each bad byte becomes one U+FFFD: 0xff and 0xfe give one each, and the trailing 0xc3, a lead
    // byte with no continuation, gives a third; valid multi-byte text passes through unescaped.
    Json value = {{"name", std::string("ok\xff\xfe-\xc3")}, {"日本", "語"}};
    EXPECT_EQ(json::encode(value), "{\"name\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD\",\"日本\":\"語\"}");
}

TEST(JsonTest, RejectsNonFiniteNumbersAnywhere) {
    // NaN at the top, infinity inside an array and negative infinity inside a nested object all
    // throw, so the check walks the whole value.
    EXPECT_THROW(json::encode(Json(std::nan(""))), EncodeError);
    EXPECT_THROW(json::encode(Json{{"a", Json::array({1, std::numeric_limits<double>::infinity()})}}),
                 EncodeError);
    EXPECT_THROW(json::encode(Json{{"deep", {{"x", -std::numeric_limits<double>::infinity()}}}}),
                 EncodeError);
    // A large but finite double is kept, printed in exponent form.
    EXPECT_EQ(json::encode(Json{{"x", 1e300}}), R"({"x":1e+300})");
}

TEST(JsonTest, ParseRejectsMalformedText) {
    // One failure each: empty text, unclosed object, trailing comma, missing comma, truncated
    // literal, single quotes, a number beyond double range, trailing text, invalid UTF-8 in a
    // string, and a comment.
    for (const char* text :
         {"", "{", "{\"a\":1,}", "[1 2]", "nul", "{'a':1}", "1e400", "{\"a\":1} x", "\"\xff\"", "// c\n{}"}) {
        EXPECT_FALSE(json::parse(text)) << text;
    }
    auto parsed = json::parse(R"({"b":1,"a":{"c":[true]}})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->begin().key(), "b");  // order kept on read as well
}

// Fault mended: the library's builder copied an object's members recursively as the object grew, so a
// deep member followed by another key overflowed the stack. A repeated key keeps its first place and
// takes the last value, as before.
TEST(JsonTest, ParseKeepsKeyOrderAndTakesAnyDepthWithoutRecursion) {
    // The repeated "z" stays first but holds 4, the value seen last; the empty key is an ordinary
    // key.
    auto parsed = json::parse(R"({"z":1,"a":[{"y":2,"b":3}],"m":{},"z":4,"":5})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), R"({"z":4,"a":[{"y":2,"b":3}],"m":{},"":5})");
    // Keys repeated more than once, in any order: each keeps its first place and its last value.
    parsed = json::parse(R"({"b":1,"a":2,"b":3,"c":4,"a":5,"b":6,"d":{"x":1,"x":2}})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), R"({"b":6,"a":5,"c":4,"d":{"x":2}})");

    // 200000 levels of arrays, then of objects, each followed by more keys, the shape that
    // overflowed the stack when members were copied recursively.
    const std::size_t depth = 200000;
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
        std::string text = "{\"first\":";
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "0";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        text += ",\"after\":[1],\"more\":2}";
        auto deep = json::parse(text);
        ASSERT_TRUE(deep) << open;
        EXPECT_EQ(deep->size(), 3u);
        EXPECT_EQ(deep->begin().key(), "first");
        EXPECT_EQ((*deep)["more"], 2);
        // Parsing accepts depth beyond maxValueDepth; the bound is enforced only when the value is
        // encoded or checked.
        EXPECT_TRUE(json::nestsDeeperThan(*deep, json::maxValueDepth));
        // Refused before the recursive dump.
        EXPECT_THROW(json::encode(*deep), EncodeError);
        // Dropping the final "}" must give a failed parse, not a crash, even at this depth.
        EXPECT_FALSE(json::parse(text.substr(0, text.size() - 1)));
    }
}

TEST(JsonTest, EncodeRefusesValuesNestedDeeperThanTheBound) {
    // nested(d) wraps 1 in d arrays: nested(0) is 1, nested(2) is [[1]], so exactly maxValueDepth
    // levels encode and one more throws.
    auto nested = [](std::size_t depth) {
        Json value = 1;
        for (std::size_t i = 0; i < depth; ++i) value = Json::array({std::move(value)});
        return value;
    };
    EXPECT_NO_THROW(json::encode(nested(json::maxValueDepth)));
    EXPECT_THROW(json::encode(nested(json::maxValueDepth + 1)), EncodeError);
}

TEST(JsonTest, MissingAndNullAreAlikeAndWrongTypesThrow) {
    Json object = json::parse(R"({"s":"x","n":null,"b":true,"i":3,"o":{},"a":[],"f":2.5})").value();
    // For the opt readers a null and a missing key both read as absent, and any other wrong type
    // throws; optNumber also takes an integer, 3 giving 3.0.
    EXPECT_EQ(json::optString(object, "s"), "x");
    EXPECT_EQ(json::optString(object, "n"), std::nullopt);
    EXPECT_EQ(json::optString(object, "missing"), std::nullopt);
    EXPECT_THROW(json::optString(object, "i"), DecodeError);
    EXPECT_EQ(json::optBool(object, "b"), true);
    EXPECT_THROW(json::optBool(object, "i"), DecodeError);
    EXPECT_THROW(json::optBool(object, "s"), DecodeError);
    EXPECT_EQ(json::optNumber(object, "f"), 2.5);
    EXPECT_EQ(json::optNumber(object, "i"), 3.0);
    EXPECT_THROW(json::optNumber(object, "s"), DecodeError);
    EXPECT_NE(json::optObject(object, "o"), nullptr);
    EXPECT_EQ(json::optObject(object, "n"), nullptr);
    EXPECT_THROW(json::optObject(object, "a"), DecodeError);
    EXPECT_NE(json::optArray(object, "a"), nullptr);
    EXPECT_THROW(json::optArray(object, "o"), DecodeError);

    // The req readers treat null like a missing key and throw for both.
    EXPECT_EQ(json::reqString(object, "s"), "x");
    EXPECT_THROW(json::reqString(object, "n"), DecodeError);
    EXPECT_THROW(json::reqString(object, "missing"), DecodeError);
    EXPECT_THROW(json::reqBool(object, "missing"), DecodeError);
    EXPECT_THROW(json::reqObject(object, "n"), DecodeError);
    EXPECT_THROW(json::reqArray(object, "missing"), DecodeError);
    EXPECT_TRUE(json::reqArray(object, "a").is_array());

    // A receiver that is not an object, an array or a null Json, throws rather than reading as
    // absent.
    EXPECT_THROW(json::optString(Json::array(), "s"), DecodeError);
    EXPECT_THROW(json::optString(Json(), "s"), DecodeError);
}

TEST(JsonTest, IntegersAreRangeChecked) {
    Json object = json::parse(R"({"small":-7,"float":4.0,"frac":2.5,"huge":1e300,"max":9223372036854775807,
        "over":9223372036854775808,"min":-9223372036854775808,"two63":9.223372036854775808e18,"s":"1","b":true})")
                      .value();
    // A whole-valued double like 4.0 reads as 4; 9223372036854775808 is one past INT64_MAX and
    // throws, as does the same value written as a double.
    EXPECT_EQ(json::optInteger(object, "small"), -7);
    EXPECT_EQ(json::optInteger(object, "float"), 4);
    EXPECT_EQ(json::optInteger(object, "max"), INT64_MAX);
    EXPECT_EQ(json::optInteger(object, "min"), INT64_MIN);
    EXPECT_EQ(json::optInteger(object, "missing"), std::nullopt);
    for (const char* key : {"frac", "huge", "over", "two63", "s", "b"}) {
        EXPECT_THROW(json::optInteger(object, key), DecodeError) << key;
    }
    // Bounds are inclusive: -7 fits [-7, 0], while 4.0 falls outside [0, 3] and throws.
    EXPECT_EQ(json::optInteger(object, "small", -7, 0), -7);
    EXPECT_THROW(json::optInteger(object, "small", 0, 10), DecodeError);
    EXPECT_THROW(json::optInteger(object, "float", 0, 3), DecodeError);

    EXPECT_EQ(json::reqInteger(object, "small"), -7);
    EXPECT_THROW(json::reqInteger(object, "missing"), DecodeError);
    EXPECT_THROW(json::reqInteger(object, "frac"), DecodeError);
    EXPECT_THROW(json::reqInteger(object, "small", 0, 10), DecodeError);
}

TEST(JsonTest, UuidsAndStringArrays) {
    Json object = {{"id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                   {"bad", "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"},
                   {"num", 1}};
    // The lowercase hyphenated form is accepted and printed back in uppercase; the braced form is
    // refused.
    EXPECT_EQ(json::reqUuid(object, "id").string(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(json::optUuid(object, "missing"), std::nullopt);
    EXPECT_THROW(json::optUuid(object, "bad"), DecodeError);
    EXPECT_THROW(json::optUuid(object, "num"), DecodeError);
    EXPECT_THROW(json::reqUuid(object, "missing"), DecodeError);
    EXPECT_EQ(json::asUuid(object["id"]), json::reqUuid(object, "id"));
    EXPECT_THROW(json::asUuid(object["num"]), DecodeError);

    // Every element must be a string: a number or a null element throws, and so does a value that
    // is not an array.
    EXPECT_EQ(json::asStringArray(Json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_THROW(json::asStringArray(Json::array({"a", 1})), DecodeError);
    EXPECT_THROW(json::asStringArray(Json::array({"a", nullptr})), DecodeError);
    EXPECT_THROW(json::asStringArray(Json("a")), DecodeError);
    EXPECT_THROW(json::asString(Json(1)), DecodeError);
}

TEST(JsonTest, PageFieldReadersReadAWrongTypeAsAbsent) {
    Json object = json::parse(R"({"s":"x","b":true,"i":7,"f":4.0,"frac":2.5,"huge":1e300,"n":null,
        "id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","badId":"nope","list":["a","b"],"mixed":["a",1],
        "o":{"k":1}})")
                      .value();
    const Json* p = &object;
    // The Field readers keep the integer rule (4.0 is 4) but an out-of-range 7 for [0, 5] gives
    // nullopt instead of throwing.
    EXPECT_EQ(json::integerField(p, "f"), 4);
    EXPECT_EQ(json::integerField(p, "i", 0, 5), std::nullopt);
    EXPECT_EQ(json::uuidField(p, "id")->string(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    // presentField returns a stored null, while field reads that same null as absent.
    EXPECT_NE(json::presentField(p, "n"), nullptr);
    EXPECT_EQ(json::field(p, "n"), nullptr);

    // Never a coercion, never a throw: a wrong type, null, a missing key or a payload that is not an
    // object all read as absent.
    EXPECT_EQ(json::stringField(p, "i"), std::nullopt);
    EXPECT_EQ(json::boolField(p, "i"), std::nullopt);
    EXPECT_EQ(json::integerField(p, "frac"), std::nullopt);
    EXPECT_EQ(json::integerField(p, "huge"), std::nullopt);
    EXPECT_EQ(json::integerField(p, "s"), std::nullopt);
    EXPECT_EQ(json::numberField(p, "b"), std::nullopt);
    EXPECT_EQ(json::uuidField(p, "badId"), std::nullopt);
    EXPECT_EQ(json::stringArrayField(p, "mixed"), std::nullopt);
    EXPECT_EQ(json::objectField(p, "list"), nullptr);
    EXPECT_EQ(json::arrayField(p, "o"), nullptr);
    EXPECT_EQ(json::stringField(p, "n"), std::nullopt);
    EXPECT_EQ(json::stringField(p, "missing"), std::nullopt);
    Json array = Json::array({"s"});
    EXPECT_EQ(json::stringField(&array, "s"), std::nullopt);
    EXPECT_EQ(json::stringField(nullptr, "s"), std::nullopt);
    EXPECT_EQ(json::presentField(nullptr, "s"), nullptr);
}

// The bound itself is checked where page values are read: analytics and the web view's log.
TEST(JsonTest, DepthCountsArraysAndObjectsAlike) {
    // Each array or object adds one level and scalars add none: {"a":[1]} is 2 deep, so not deeper
    // than 2, while {"a":[{}]} is 3.
    EXPECT_FALSE(json::nestsDeeperThan(Json(1), 0));
    EXPECT_TRUE(json::nestsDeeperThan(Json::array(), 0));
    EXPECT_FALSE(json::nestsDeeperThan(Json{{"a", Json::array({1})}}, 2));
    EXPECT_TRUE(json::nestsDeeperThan(Json{{"a", Json::array({Json::object()})}}, 2));
}

}  // namespace
}  // namespace pelko
