#pragma once
// Portable: no Windows header may be included here.
// A JSON reader for one line of a trace. Traces come from the field and may
// be cut, corrupted or made up: every input gives a value or an error, with
// bounded depth and no recursion beyond it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class JsonValue {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    Type type() const { return type_; }
    bool IsNull() const { return type_ == Type::Null; }

    // The member named key of an object, or nullptr (also when this is no
    // object). The first of duplicate names wins.
    const JsonValue* Find(std::string_view key) const;

    // The value as that type, or std::nullopt when it is another type (a
    // number with a fraction or out of range is no integer).
    std::optional<long long> Integer() const;
    std::optional<bool> Boolean() const;
    std::optional<std::string> Text() const;

    // Shorthands for a member of an object.
    std::optional<long long> IntegerAt(std::string_view key) const;
    std::optional<bool> BooleanAt(std::string_view key) const;
    std::optional<std::string> TextAt(std::string_view key) const;

    const std::vector<JsonValue>& Items() const { return items_; }

private:
    friend class JsonParser;
    Type type_ = Type::Null;
    bool boolean_ = false;
    bool integral_ = false; // a number written without fraction or exponent, in range
    long long integer_ = 0;
    std::string text_;                                       // String: UTF-8
    std::vector<JsonValue> items_;                           // Array
    std::vector<std::pair<std::string, JsonValue>> members_; // Object
};

inline constexpr int kMaxJsonDepth = 32;

struct JsonParse {
    std::optional<JsonValue> value;
    std::string error; // when value is empty: what is wrong and at which byte
};

// text: one whole JSON value, blanks around it allowed. Strings decode
// \uXXXX escapes to UTF-8 (an unpaired surrogate as U+FFFD); malformed UTF-8
// in a string is an error, as are control characters, a trailing comma and
// anything after the value.
JsonParse ParseJson(std::string_view text);
