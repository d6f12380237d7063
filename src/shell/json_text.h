#pragma once

// JSON text in the two forms the shell writes: one line with ", " and ": " between
// members (log records), and indented by levels (the settings document). Characters
// beyond ASCII are written as themselves; floats in the shortest form that reads back,
// always with a fraction or an exponent.

#include <nlohmann/json.hpp>
#include <string>

namespace json_text {

// Throw trv::ValueError for a value without a JSON form (binary data, NaN or an
// infinity, a string that is not UTF-8).
std::string oneLine(const nlohmann::ordered_json &value);
std::string indented(const nlohmann::ordered_json &value, int indentWidth, const std::string &lineEnd);

// Shortest text that reads back to `value`, e.g. 0.5, 12.0, 1e-05, 1e+16.
std::string formatFloat(double value);

}  // namespace json_text
