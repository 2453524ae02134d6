/*
 * Builds trace members as JSON text. Two escaping routines turn UTF-8 bytes or UTF-16 units into
 * the body of a JSON string, and JsonLine and JsonObject append keys and values through them into
 * one growing string. A JsonLine starts with its "ev" member, so every later key is led by a
 * comma. A JsonObject opens bare and adds the comma only once a member is in. Members go in the
 * order they are called. Finish closes the brace (with CR LF for a line) and moves the text out,
 * and the builder is not used after that.
 */
#include "spy/record/JsonLine.h"

namespace {

// Encodes one code point in one to four bytes, chosen by its range. The callers pass only code
// points that are not surrogates; U+FFFD, for one, takes the three-byte branch and becomes EF BF
// BD.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void AppendEscapedAscii(std::string& out, char c) {
    static const char kHex[] = "0123456789abcdef";
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    // The cast comes first so that a byte above 0x7F, which is negative in a signed char, is not
    // taken for a control byte.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
        out += "\\u00";
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0xF]);
    } else {
        out.push_back(c);
    }
}

bool IsHigh(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Whether a unit goes into a JSON string as it is: printable ASCII other
// than the quote and the backslash.
bool Plain(char16_t u) {
    return u >= 0x20 && u < 0x7F && u != u'"' && u != u'\\';
}

} // namespace

// Plain bytes are copied as a run, and any other byte goes alone through AppendEscapedAscii. No
// limit applies here, and the bytes are not checked as UTF-8.
void AppendJsonEscaped(std::string& out, std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        // A run that needs no escape goes in at once.
        std::size_t run = i;
        // The cast to unsigned char keeps bytes above 0x7F above 0x7F, so Plain rejects them and
        // they take the single-byte path.
        while (run < utf8.size() && Plain(static_cast<unsigned char>(utf8[run]))) {
            ++run;
        }
        if (run > i) {
            out.append(utf8.data() + i, run - i);
            i = run;
            continue;
        }
        AppendEscapedAscii(out, utf8[i]);
        ++i;
    }
}

void AppendJsonEscaped(std::string& out, std::u16string_view units, std::size_t maxUnits) {
    std::size_t end = units.size() < maxUnits ? units.size() : maxUnits;
    // A cut between the halves of a pair would leave an unpaired half.
    if (end < units.size() && end > 0 && IsHigh(units[end - 1]) && IsLow(units[end])) {
        // With maxUnits 3 and the units A, B, high, low, end drops from 3 to 2, so the pair is
        // left out whole rather than split.
        --end;
    }
    for (std::size_t i = 0; i < end; ++i) {
        // A run that needs no escape is narrowed in one go: a driver's texts
        // are mostly that.
        std::size_t run = i;
        while (run < end && Plain(units[run])) {
            ++run;
        }
        if (run > i) {
            const std::size_t at = out.size();
            out.resize(at + (run - i));
            for (std::size_t k = i; k < run; ++k) {
                // Every unit in the run is below 0x7F, so the narrowing cast keeps its value.
                out[at + (k - i)] = static_cast<char>(units[k]);
            }
            // The value is run - 1 because the loop's ++i then lands on the first unit after the
            // run.
            i = run - 1;
            continue;
        }
        const char16_t u = units[i];
        if (u < 0x80) {
            AppendEscapedAscii(out, static_cast<char>(u));
        } else if (IsHigh(u) && i + 1 < end && IsLow(units[i + 1])) {
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (IsHigh(u) || IsLow(u)) {
            // A half with no partner becomes U+FFFD, including a high half that is the last unit
            // of the whole text.
            AppendUtf8(out, 0xFFFD);
        } else if (u == 0x2028 || u == 0x2029) {
            // Valid JSON, but some line-based tools break lines there.
            out += u == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            AppendUtf8(out, u);
        }
    }
}

// The first member is always ev, so Key can lead every later member with a comma without checking.
JsonLine::JsonLine(std::string_view ev) {
    text_.reserve(160);
    text_ = "{\"ev\":\"";
    AppendJsonEscaped(text_, ev);
    text_ += '"';
}

void JsonLine::Key(std::string_view key) {
    text_ += ",\"";
    AppendJsonEscaped(text_, key);
    text_ += "\":";
}

JsonLine& JsonLine::Number(std::string_view key, std::int64_t value) {
    Key(key);
    text_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::Unsigned(std::string_view key, std::uint64_t value) {
    Key(key);
    text_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::Bool(std::string_view key, bool value) {
    Key(key);
    text_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::Null(std::string_view key) {
    Key(key);
    text_ += "null";
    return *this;
}

JsonLine& JsonLine::String(std::string_view key, std::string_view utf8) {
    Key(key);
    text_ += '"';
    AppendJsonEscaped(text_, utf8);
    text_ += '"';
    return *this;
}

JsonLine& JsonLine::Text(std::string_view key, std::u16string_view units) {
    Key(key);
    text_ += '"';
    AppendJsonEscaped(text_, units, kTextLimit);
    text_ += '"';
    // The "cut" member holds the full input length in units, not the number written. When a pair
    // is kept whole at the limit, the number written is one fewer.
    if (units.size() > kTextLimit) {
        Unsigned("cut", units.size());
    }
    return *this;
}

JsonLine& JsonLine::Raw(std::string_view key, std::string_view json) {
    Key(key);
    // The value is appended as is, without escaping or checking.
    text_ += json;
    return *this;
}

std::string JsonLine::Finish() {
    // CR LF ends the record. The move leaves text_ moved-from, so nothing should be appended
    // afterwards.
    text_ += "}\r\n";
    return std::move(text_);
}

JsonObject::JsonObject() {
    text_.reserve(96);
    text_ = "{";
}

void JsonObject::Key(std::string_view key) {
    // A size above 1 means something follows the opening brace, so this member needs a comma
    // before it.
    if (text_.size() > 1) {
        text_ += ',';
    }
    text_ += '"';
    AppendJsonEscaped(text_, key);
    text_ += "\":";
}

JsonObject& JsonObject::Number(std::string_view key, std::int64_t value) {
    Key(key);
    text_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
    Key(key);
    text_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::Null(std::string_view key) {
    Key(key);
    text_ += "null";
    return *this;
}

JsonObject& JsonObject::String(std::string_view key, std::string_view utf8) {
    Key(key);
    text_ += '"';
    AppendJsonEscaped(text_, utf8);
    text_ += '"';
    return *this;
}

JsonObject& JsonObject::Text(std::string_view key, std::u16string_view units) {
    Key(key);
    text_ += '"';
    AppendJsonEscaped(text_, units, kTextLimit);
    text_ += '"';
    if (units.size() > kTextLimit) {
        // This is the same cut marker as JsonLine::Text, but written through Number, since
        // JsonObject has no Unsigned.
        Number("cut", static_cast<std::int64_t>(units.size()));
    }
    return *this;
}

std::string JsonObject::Finish() {
    // There is no line end here, as the text becomes the value of a member rather than a line of
    // its own.
    text_ += '}';
    return std::move(text_);
}
