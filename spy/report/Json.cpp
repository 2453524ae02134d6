/*
 * A JSON reader that descends recursively through a string_view with one byte cursor and builds a
 * JsonValue tree in place. It stops at the first error, and JsonParse then carries that error's
 * text and the 1-based byte where reading stopped. Value looks at the first byte and passes
 * control to Object, Array, String, a literal or Number. Object and Array call Value again one
 * level deeper, so kMaxJsonDepth bounds the recursion. JsonValue's accessors give nullopt on any
 * type mismatch, and the ...At shorthands pair Find with them, so callers cannot tell a missing
 * member from one of the wrong type.
 */
#include "spy/report/Json.h"

#include <limits>

#include "contract/Xml.h"

// Scans the members in the order they were read, so the first of duplicate names wins. An array or
// a scalar has no members and gets nullptr.
const JsonValue* JsonValue::Find(std::string_view key) const {
    for (const auto& [name, value] : members_) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

// Only Number sets integral_, and only when the literal had no fraction or exponent and fit in
// long long. So "1.0", "1e3" and 9223372036854775808 are of type Number yet give nullopt here.
std::optional<long long> JsonValue::Integer() const {
    if (type_ != Type::Number || !integral_) {
        return std::nullopt;
    }
    return integer_;
}

std::optional<bool> JsonValue::Boolean() const {
    if (type_ != Type::Bool) {
        return std::nullopt;
    }
    return boolean_;
}

std::optional<std::string> JsonValue::Text() const {
    if (type_ != Type::String) {
        return std::nullopt;
    }
    return text_;
}

// A missing key and a member of another type both give nullopt, since Find's nullptr and Integer's
// mismatch end the same way.
std::optional<long long> JsonValue::IntegerAt(std::string_view key) const {
    const JsonValue* value = Find(key);
    return value ? value->Integer() : std::nullopt;
}

std::optional<bool> JsonValue::BooleanAt(std::string_view key) const {
    const JsonValue* value = Find(key);
    return value ? value->Boolean() : std::nullopt;
}

std::optional<std::string> JsonValue::TextAt(std::string_view key) const {
    const JsonValue* value = Find(key);
    return value ? value->Text() : std::nullopt;
}

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    // at_ counts from 0, so the message names byte at_ + 1. For "[1,]" the cursor stands on ']' at
    // index 3 when Number fails, giving "an unknown character at byte 4"; this is how a trailing
    // comma is caught.
    JsonParse Run() {
        JsonParse parse;
        JsonValue value;
        SkipBlanks();
        if (!Value(value, 0)) {
            parse.error = error_ + " at byte " + std::to_string(at_ + 1);
            return parse;
        }
        SkipBlanks();
        // Blanks after the value are allowed, anything else is not. For "{} x" the cursor stops on
        // 'x' at index 3, giving "text after the value at byte 4".
        if (at_ != text_.size()) {
            parse.error = "text after the value at byte " + std::to_string(at_ + 1);
            return parse;
        }
        parse.value = std::move(value);
        return parse;
    }

private:
    // Only the latest message is kept. Each caller returns false at once after a failure, so that
    // message describes the place where the cursor stopped.
    bool Fail(const char* what) {
        error_ = what;
        return false;
    }

    void SkipBlanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\r' || text_[at_] == '\n')) {
            ++at_;
        }
    }

    // Compares the whole word at the cursor. A cut word such as "tru" at the end of the text
    // fails, because substr returns fewer bytes. "trueX" passes here and then fails later, as text
    // after the value or as a missing comma.
    bool Literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            return Fail("an unknown word");
        }
        at_ += word.size();
        return true;
    }

    // depth counts the containers already entered, and the top value is 0. With 33 nested '[' the
    // innermost is read at depth 32 and passes; a 34th would be read at depth 33 and fail.
    bool Value(JsonValue& value, int depth) {
        if (depth > kMaxJsonDepth) {
            return Fail("nested too deep");
        }
        if (at_ >= text_.size()) {
            return Fail("the text ends where a value should be");
        }
        switch (text_[at_]) {
        case '{':
            return Object(value, depth);
        case '[':
            return Array(value, depth);
        case '"':
            // The type is set before the string is read. On any failure Run discards the whole
            // value, so a half-filled value is never returned.
            value.type_ = JsonValue::Type::String;
            return String(value.text_);
        case 't':
            value.type_ = JsonValue::Type::Bool;
            // boolean_ is set before Literal checks the word; the 'f' case keeps the default
            // false.
            value.boolean_ = true;
            return Literal("true");
        case 'f':
            value.type_ = JsonValue::Type::Bool;
            return Literal("false");
        case 'n':
            // null leaves the value's default Type::Null unchanged.
            return Literal("null");
        default:
            // Anything else, '-' and digits included, goes to Number, which reports a byte that
            // can start no value as "an unknown character".
            return Number(value);
        }
    }

    bool Object(JsonValue& value, int depth) {
        value.type_ = JsonValue::Type::Object;
        ++at_;
        SkipBlanks();
        // An empty object is handled before the loop, because the loop demands a member name. So a
        // trailing comma such as {"a":1,} fails there with "a member name should be here".
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            SkipBlanks();
            if (at_ >= text_.size() || text_[at_] != '"') {
                return Fail("a member name should be here");
            }
            std::string name;
            if (!String(name)) {
                return false;
            }
            SkipBlanks();
            if (at_ >= text_.size() || text_[at_] != ':') {
                return Fail("a colon should follow the member name");
            }
            ++at_;
            SkipBlanks();
            JsonValue member;
            if (!Value(member, depth + 1)) {
                return false;
            }
            // Duplicate names are all kept in order; Find returns the first of them.
            value.members_.emplace_back(std::move(name), std::move(member));
            SkipBlanks();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == '}') {
                ++at_;
                return true;
            }
            return Fail("a comma or the end of the object should be here");
        }
    }

    bool Array(JsonValue& value, int depth) {
        value.type_ = JsonValue::Type::Array;
        ++at_;
        SkipBlanks();
        // An empty array is handled here; inside the loop every pass needs a value, so "[1,]"
        // fails in Value.
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            SkipBlanks();
            JsonValue item;
            if (!Value(item, depth + 1)) {
                return false;
            }
            value.items_.push_back(std::move(item));
            SkipBlanks();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == ']') {
                ++at_;
                return true;
            }
            return Fail("a comma or the end of the array should be here");
        }
    }

    // Reads exactly four hex digits and moves at_ past each one; for example "00e9" gives 0xE9. On
    // a bad digit at_ stays just past it, which places the reported byte.
    bool Hex4(unsigned& unit) {
        // at_ never exceeds text_.size() on either call, so the subtraction cannot wrap.
        if (text_.size() - at_ < 4) {
            return Fail("a \\u escape is cut short");
        }
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            unit <<= 4;
            if (c >= '0' && c <= '9') {
                unit |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                unit |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                unit |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return Fail("a \\u escape holds a character that is no hex digit");
            }
        }
        return true;
    }

    // Precondition: at_ stands on the opening quote. Raw bytes are copied as whole UTF-8 sequences
    // and escapes are decoded; on success at_ ends past the closing quote.
    bool String(std::string& out) {
        ++at_; // the opening quote
        for (;;) {
            if (at_ >= text_.size()) {
                return Fail("a string is not closed");
            }
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            // JSON forbids raw bytes below 0x20 in a string, so a literal tab or newline must come
            // escaped.
            if (c < 0x20) {
                return Fail("a control character in a string");
            }
            if (c != '\\') {
                // A malformed sequence comes back as code point 0xFFFD. A U+FFFD actually written
                // in the text is told apart by its own three encoded bytes, so only a true
                // decoding failure is an error.
                const Utf8Step step = NextUtf8(text_.substr(at_));
                if (step.codePoint == 0xFFFD && text_.substr(at_, 3) != "\xEF\xBF\xBD") {
                    return Fail("malformed UTF-8 in a string");
                }
                // The original bytes are appended unchanged, step.length of them, rather than
                // re-encoded.
                out.append(text_.substr(at_, step.length));
                at_ += step.length;
                continue;
            }
            if (++at_ >= text_.size()) {
                return Fail("a string is not closed");
            }
            const char escape = text_[at_++];
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                out += escape;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned unit = 0;
                if (!Hex4(unit)) {
                    return false;
                }
                char32_t codePoint = unit;
                if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
                    const std::size_t back = at_;
                    at_ += 2;
                    unsigned low = 0;
                    if (!Hex4(low)) {
                        return false;
                    }
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        // If the second escape is not a low surrogate, at_ goes back to its
                        // backslash so it is decoded on the next pass, and the lone high surrogate
                        // becomes U+FFFD below.
                        at_ = back; // the next escape stands on its own
                    }
                }
                // Any surrogate left unpaired, high or low, is replaced so that out stays valid
                // UTF-8.
                if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
                    codePoint = 0xFFFD;
                }
                AppendUtf8(out, codePoint);
                break;
            }
            default:
                return Fail("an unknown escape in a string");
            }
        }
    }

    // Follows JSON's number grammar: an optional minus, an integer part, an optional fraction and
    // an optional exponent. A leading '+' or a leading '.' falls into the zero-digit case. Only
    // whole numbers keep a value.
    bool Number(JsonValue& value) {
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') {
            ++at_;
        }
        auto digits = [this] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
                ++at_;
            }
            return at_ - from;
        };
        const std::size_t intStart = at_;
        const std::size_t intDigits = digits();
        if (intDigits == 0) {
            return Fail("an unknown character");
        }
        // "0" and "-0" pass; "01" and "-01" fail.
        if (intDigits > 1 && text_[intStart] == '0') {
            return Fail("a number with a leading zero");
        }
        bool integral = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            integral = false;
            if (digits() == 0) {
                return Fail("a number without digits after its point");
            }
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            integral = false;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
                ++at_;
            }
            if (digits() == 0) {
                return Fail("a number without digits in its exponent");
            }
        }
        value.type_ = JsonValue::Type::Number;
        // A number with a fraction or exponent keeps no value at all, so Integer() gives nullopt
        // for it.
        if (!integral) {
            return true;
        }
        // Exactly, or not at all: an integer beyond 64 bits is no integer.
        const bool negative = text_[start] == '-';
        unsigned long long magnitude = 0;
        // Adding the bool makes the limit 2^63 - 1 for a positive number and 2^63 for a negative
        // one. So -9223372036854775808 reads exactly, while 9223372036854775808 does not.
        const unsigned long long limit =
            static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + negative;
        for (std::size_t i = intStart; i < at_; ++i) {
            const unsigned digit = static_cast<unsigned>(text_[i] - '0');
            // The test runs before multiplying, so magnitude never overflows. It holds exactly
            // when magnitude * 10 + digit would exceed limit. An out-of-range number stays a
            // Number without integral_.
            if (magnitude > (limit - digit) / 10) {
                return true;
            }
            magnitude = magnitude * 10 + digit;
        }
        value.integral_ = true;
        value.integer_ =
            negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string error_;
};

// Each call gets a fresh parser, so no state carries over between calls.
JsonParse ParseJson(std::string_view text) {
    return JsonParser(text).Run();
}
