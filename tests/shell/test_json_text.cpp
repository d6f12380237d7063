/*
 * Pins the exact text that json_text produces from ordered JSON values: numbers, strings, the
 * one-line and indented layouts, and the values it refuses. The tests build values in memory and
 * compare whole strings, so a changed blank, line end or member order fails. They share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "json_text.h"
#include "trv_error.h"

using Json = nlohmann::ordered_json;

TEST(JsonText, FloatsTakeTheShortestFormThatReadsBackWithAFractionOrExponent) {
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {0.5, "0.5"},
        {12.0, "12.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1000000.0, "1000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e16, "1e+16"},
        {1.25e100, "1.25e+100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto &c : cases) {
        const std::string text = json_text::formatFloat(c.value);
        EXPECT_EQ(text, c.text);
        // Reading the text back must give the same double. -0.0 == 0.0 holds in C++, so the sign
        // of zero is checked by the text comparison alone.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
    }
}

TEST(JsonText, OneLineUsesBlankAfterCommaAndColonAndKeepsMemberOrder) {
    Json inner = Json::object();
    // "z" goes in before "a", so a writer that sorted its keys would fail here.
    inner["z"] = 1;
    inner["a"] = Json::array({true, nullptr, 2.5, "x"});
    Json value = Json::object();
    value["b"] = "t";
    value["a"] = inner;
    value["e"] = Json::object();
    value["f"] = Json::array();
    value["n"] = -7;
    // This is the largest unsigned 64-bit value: it does not fit a signed integer, and a detour
    // through double would change its digits.
    value["u"] = std::uint64_t{18446744073709551615ULL};
    EXPECT_EQ(json_text::oneLine(value),
              R"({"b": "t", "a": {"z": 1, "a": [true, null, 2.5, "x"]}, "e": {}, "f": [], "n": -7, )"
              R"("u": 18446744073709551615})");
}

TEST(JsonText, StringsEscapeQuotesBackslashesAndControlsAndKeepOtherCharacters) {
    const Json value = std::string("a\"b\\c\nd\re\tf\bg\fh\x01i\x1f j\x7f Não ç 😀 \xE2\x80\xA8");
    EXPECT_EQ(json_text::oneLine(value),
              "\"a\\\"b\\\\c\\nd\\re\\tf\\bg\\fh\\u0001i\\u001f j\x7f Não ç 😀 \xE2\x80\xA8\"");
}

TEST(JsonText, ValuesWithoutJsonFormAreRefused) {
    const Json refused[] = {
        Json(std::numeric_limits<double>::quiet_NaN()),
        Json(std::numeric_limits<double>::infinity()),
        Json(std::string("bad \xC3")),          // cut sequence
        Json(std::string("bad \xC0\xAF")),      // overlong
        Json(std::string("bad \xED\xA0\x80")),  // surrogate
        Json::binary({1, 2, 3}),
    };
    for (const Json &value : refused) {
        // Wrapping the value makes the refusal reach nested members, not only the top level.
        Json holder = Json::object();
        holder["k"] = value;
        EXPECT_THROW(json_text::oneLine(holder), trv::ValueError);
    }
}

TEST(JsonText, IndentedFormPutsEachMemberOnItsOwnLine) {
    Json value = Json::object();
    value["prefs"] = Json::object();
    value["prefs"]["idioma"] = "arq1.txt";
    value["prefs"]["list"] = Json::array({1, Json::object()});
    value["empty"] = Json::object();
    EXPECT_EQ(json_text::indented(value, 2, "\r\n"),
              "{\r\n"
              "  \"prefs\": {\r\n"
              "    \"idioma\": \"arq1.txt\",\r\n"
              "    \"list\": [\r\n"
              "      1,\r\n"
              "      {}\r\n"
              "    ]\r\n"
              "  },\r\n"
              "  \"empty\": {}\r\n"
              "}");
    // An empty top-level object gets no line break either.
    EXPECT_EQ(json_text::indented(Json::object(), 2, "\n"), "{}");
}
