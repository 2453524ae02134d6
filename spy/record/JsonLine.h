#pragma once
// Portable: no Windows header may be included here.
// One event of the trace: a JSON object on one line, ended by CR LF. Members
// are appended in the order a person reads them; nothing is ever parsed back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Texts the driver or the host produced are cut here (in UTF-16 code units).
inline constexpr std::size_t kTextLimit = 4096;

// Appends text as the body of a JSON string (no quotes): quote, backslash and
// control characters escaped, UTF-8 otherwise.
void AppendJsonEscaped(std::string& out, std::string_view utf8);
// The same for UTF-16 code units: a pair becomes one UTF-8 character, an
// unpaired surrogate U+FFFD. At most maxUnits units are taken, never half a pair.
void AppendJsonEscaped(std::string& out, std::u16string_view units, std::size_t maxUnits);

class JsonLine {
public:
    explicit JsonLine(std::string_view ev);

    JsonLine& Number(std::string_view key, std::int64_t value);
    JsonLine& Unsigned(std::string_view key, std::uint64_t value);
    JsonLine& Bool(std::string_view key, bool value);
    JsonLine& Null(std::string_view key);
    JsonLine& String(std::string_view key, std::string_view utf8);
    // A text from the other side: cut at kTextLimit units with "cut" beside it.
    JsonLine& Text(std::string_view key, std::u16string_view units);
    // value must already be JSON (an object or an array made by the caller).
    JsonLine& Raw(std::string_view key, std::string_view json);

    // The finished line with its CR LF; the object is spent afterwards.
    std::string Finish();

private:
    void Key(std::string_view key);
    std::string text_;
};

// An object without "ev", for members such as "args", "string" and "fpu".
class JsonObject {
public:
    JsonObject();
    JsonObject& Number(std::string_view key, std::int64_t value);
    JsonObject& Bool(std::string_view key, bool value);
    JsonObject& Null(std::string_view key);
    JsonObject& String(std::string_view key, std::string_view utf8);
    JsonObject& Text(std::string_view key, std::u16string_view units);
    std::string Finish();

private:
    void Key(std::string_view key);
    std::string text_;
};
