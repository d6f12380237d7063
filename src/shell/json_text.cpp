/*
 * Serialises an ordered JSON value by walking it recursively and appending to a single output
 * string. Both public writers share that walk, and a negative indent width selects the one-line
 * form. Strings are checked as UTF-8 while they are escaped, and floats are laid out from their
 * shortest round-trip digits. A value that cannot be written throws, and since the output string
 * is local to the writer, no partial text reaches the caller.
 */
#include "json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "trv_error.h"

namespace json_text {
namespace {

using Json = nlohmann::ordered_json;

// Length of the UTF-8 sequence that starts at s[i], or 0 when it is malformed.
std::size_t utf8SequenceLength(const std::string &s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned minimum = 0;
    unsigned codePoint = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is malformed; this test also keeps the loop
    // below within the text.
    if (i + length > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits. E2 82 AC starts with 2, then gives 0x82 and
        // finally 0x20AC, the euro sign.
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    // Surrogates are not characters in UTF-8, and a value below `minimum` was written with too
    // many bytes: C0 80 decodes to 0, under the 0x80 that two bytes require.
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return (codePoint < minimum || codePoint > 0x10FFFF || surrogate) ? 0 : length;
}

void appendString(std::string &out, const std::string &s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        // Each `continue` goes on with the enclosing for loop, having advanced `i` itself; only
        // characters without a short escape reach the code after the switch.
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            default:
                break;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(s, i);
        if (length == 0) {
            throw trv::ValueError(QStringLiteral("text is not valid UTF-8 and has no JSON form"));
        }
        out.append(s, i, length);
        i += length;
    }
    out += '"';
}

void appendScalar(std::string &out, const Json &value) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Kept apart from signed integers because values above the signed 64-bit maximum would not
        // survive the other conversion.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out += formatFloat(value.get<double>());
            return;
        case Json::value_t::string:
            appendString(out, value.get_ref<const std::string &>());
            return;
        // Binary and discarded values end here; objects and arrays are handled by appendValue()
        // before this function is called.
        default:
            throw trv::ValueError(QStringLiteral("a value of kind %1 has no JSON form")
                                      .arg(QString::fromUtf8(value.type_name())));
    }
}

// indentWidth < 0 writes everything on one line with ", " and ": ".
void appendValue(std::string &out, const Json &value, int indentWidth, const std::string &lineEnd,
                 int depth) {
    const bool isObject = value.is_object();
    if (!isObject && !value.is_array()) {
        appendScalar(out, value);
        return;
    }
    const char open = isObject ? '{' : '[';
    const char close = isObject ? '}' : ']';
    out += open;
    // An empty container is closed at once, as "{}" or "[]", with no line break inside even in the
    // indented form.
    if (value.empty()) {
        out += close;
        return;
    }
    // Called only with a width of 0 or more, so the product cannot turn negative before the cast.
    // At width 2, a member at level 2 starts after four spaces.
    const auto newLine = [&](int level) {
        out += lineEnd;
        out.append(static_cast<std::size_t>(level * indentWidth), ' ');
    };
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) {
            out += indentWidth < 0 ? ", " : ",";
        }
        first = false;
        if (indentWidth >= 0) {
            newLine(depth + 1);
        }
        if (isObject) {
            appendString(out, it.key());
            out += ": ";
        }
        appendValue(out, it.value(), indentWidth, lineEnd, depth + 1);
    }
    // The closing bracket goes back to the level of the line that opened the container.
    if (indentWidth >= 0) {
        newLine(depth);
    }
    out += close;
}

}  // namespace

// Takes the digits and exponent apart and lays them out again. -123.45 arrives as "-1.2345e+02",
// which gives the sign "-", the digits "12345" and the exponent 2; three digits go before the
// point, so the result is "-123.45".
std::string formatFloat(double value) {
    if (!std::isfinite(value)) {
        throw trv::ValueError(QStringLiteral("the number %1 has no JSON form").arg(value));
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    // to_chars writes no terminating null, so the end has to come from its result pointer.
    const std::string scientific(buffer, result.ptr);
    const std::size_t ePos = scientific.find('e');
    std::string mantissa = scientific.substr(0, ePos);
    const int exponent = std::stoi(scientific.substr(ePos + 1));
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    const int digitCount = static_cast<int>(digits.size());
    // Fixed notation for exponents -4..15, as the usual shortest representation does.
    if (exponent >= -4 && exponent < 16) {
        std::string fixed;
        // 0.001 has the digit "1" and exponent -3, so two zeros are put in front: "0.001".
        if (exponent < 0) {
            fixed = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (digitCount <= exponent + 1) {
            fixed = digits + std::string(static_cast<std::size_t>(exponent + 1 - digitCount), '0') + ".0";
        } else {
            fixed = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
                    digits.substr(static_cast<std::size_t>(exponent + 1));
        }
        return sign + fixed;
    }
    std::string out = sign + digits.substr(0, 1);
    // A single digit takes no point, so 1e16 becomes "1e+16", while 1.5e-7 becomes "1.5e-07" with
    // the exponent padded to two digits.
    if (digitCount > 1) {
        out += '.';
        out.append(digits, 1);
    }
    char exponentText[16];
    std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exponentText;
}

std::string oneLine(const nlohmann::ordered_json &value) {
    std::string out;
    appendValue(out, value, -1, std::string(), 0);
    return out;
}

std::string indented(const nlohmann::ordered_json &value, int indentWidth, const std::string &lineEnd) {
    std::string out;
    // A negative width would select the one-line form in appendValue(), so it is raised to 0,
    // which still breaks lines but does not indent them.
    appendValue(out, value, indentWidth < 0 ? 0 : indentWidth, lineEnd, 0);
    return out;
}

}  // namespace json_text
