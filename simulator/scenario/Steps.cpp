#include "Steps.h"

#include <charconv>

namespace sim {

namespace {

constexpr std::array<std::string_view, kExportCount> kExportNames{
    "GetCallBack",         "PelvarLogin",        "PelvarLogout",           "PelvarReBegin",
    "PelvarFinishPayment", "PelvarFinishChange", "PelvarGetOverallStatus", "PelvarGetMoneyStatus",
    "PelvarFree",
};

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits off the first word; rest keeps what follows, leading space dropped.
std::string_view NextWord(std::string_view& rest) {
    rest = TrimSpace(rest);
    std::size_t end = 0;
    while (end < rest.size() && !IsSpace(rest[end])) {
        ++end;
    }
    const std::string_view word = rest.substr(0, end);
    rest = TrimSpace(rest.substr(end));
    return word;
}

// Decimal digits only: no sign, no spaces, no leading plus.
bool ReadNumber(std::string_view word, std::int64_t low, std::int64_t high, std::int64_t& out) {
    if (word.empty() || word.size() > 18) {
        return false;
    }
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    std::int64_t n = 0;
    std::from_chars(word.data(), word.data() + word.size(), n);
    if (n < low || n > high) {
        return false;
    }
    out = n;
    return true;
}

std::string Quoted(std::string_view word) {
    return "\"" + std::string(word) + "\"";
}

// The builder of one line's step; every reader leaves either the step or the
// first thing wrong with the line.
class LineReader {
public:
    explicit LineReader(std::string_view rest) : rest_(TrimSpace(rest)) {}

    bool Word(std::string_view& out, const char* what) {
        out = NextWord(rest_);
        if (out.empty()) {
            return Fail(std::string("missing ") + what);
        }
        return true;
    }
    bool Unit(Ore& value) {
        std::string_view word;
        std::int64_t n = 0;
        std::size_t index = 0;
        if (!Word(word, "unit value")) {
            return false;
        }
        if (!ReadNumber(word, 1, 1'000'000, n) || !FindUnit(n, index)) {
            return Fail("no unit of value " + Quoted(word) +
                        " (values in hundredths: 100 ... 50000)");
        }
        value = n;
        return true;
    }
    bool Amount(Ore& value) {
        std::string_view word;
        std::int64_t n = 0;
        if (!Word(word, "amount")) {
            return false;
        }
        if (!ReadNumber(word, 0, 100'000'000'000'000'000, n)) {
            return Fail("bad amount " + Quoted(word) + " (hundredths, digits only)");
        }
        value = n;
        return true;
    }
    bool Number(std::int64_t& value, const char* what, std::int64_t low, std::int64_t high) {
        std::string_view word;
        if (!Word(word, what)) {
            return false;
        }
        if (!ReadNumber(word, low, high, value)) {
            return Fail("bad " + std::string(what) + " " + Quoted(word) + " (" +
                        std::to_string(low) + " to " + std::to_string(high) + ")");
        }
        return true;
    }
    bool ExportWord(Export& exp) {
        std::string_view word;
        if (!Word(word, "export name")) {
            return false;
        }
        if (!FindExport(word, exp)) {
            return Fail("unknown export " + Quoted(word));
        }
        return true;
    }
    bool Choice(bool& on, std::string_view yes, std::string_view no) {
        std::string_view word;
        const std::string choices = std::string(yes) + " or " + std::string(no);
        if (!Word(word, choices.c_str())) {
            return false;
        }
        if (SameWord(word, yes) || SameWord(word, no)) {
            on = SameWord(word, yes);
            return true;
        }
        return Fail("expected " + choices + ", not " + Quoted(word));
    }
    bool More() const { return !rest_.empty(); }
    std::string_view Rest() const { return rest_; }
    bool End() {
        if (More()) {
            return Fail("unexpected " + Quoted(NextWord(rest_)));
        }
        return true;
    }
    bool Fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    const std::string& Error() const { return error_; }

private:
    std::string_view rest_;
    std::string error_;
};

bool ReadInsert(LineReader& r, Step& s) {
    if (!r.Unit(s.value)) {
        return false;
    }
    s.number = 1;
    if (r.More()) {
        std::string_view word;
        r.Word(word, "");
        if (word.size() < 2 || Lower(word[0]) != 'x' ||
            !ReadNumber(word.substr(1), 1, kMaxPieces, s.number)) {
            return r.Fail("bad piece count " + Quoted(word) + " (x1 to x" +
                          std::to_string(kMaxPieces) + ")");
        }
    }
    return r.End();
}

bool ReadFault(LineReader& r, Step& s) {
    std::string_view word;
    if (!r.ExportWord(s.exp) || !r.Word(word, "once, always or off")) {
        return false;
    }
    if (SameWord(word, "once")) {
        s.fault = FaultMode::Once;
    } else if (SameWord(word, "always")) {
        s.fault = FaultMode::Always;
    } else if (SameWord(word, "off")) {
        s.fault = FaultMode::Off;
    } else {
        return r.Fail("expected once, always or off, not " + Quoted(word));
    }
    return r.End();
}

bool ReadAwait(LineReader& r, Step& s) {
    if (!r.ExportWord(s.exp)) {
        return false;
    }
    if (r.More()) {
        s.hasNumber = true;
        if (!r.Number(s.number, "number of returns", 0, kMaxCalls)) {
            return false;
        }
    }
    return r.End();
}

bool ReadExpect(LineReader& r, Step& s) {
    std::string_view what;
    if (!r.Word(what, "what to expect (status, count, inserted, paid or change)")) {
        return false;
    }
    if (SameWord(what, "status")) {
        s.kind = StepKind::ExpectStatus;
        if (!r.More()) {
            return r.Fail("missing status text");
        }
        s.text = std::string(r.Rest());
        return true;
    }
    if (SameWord(what, "count")) {
        s.kind = StepKind::ExpectCount;
        return r.Unit(s.value) && r.Number(s.number, "piece count", 0, 1'000'000) && r.End();
    }
    const std::pair<std::string_view, StepKind> amounts[] = {
        {"inserted", StepKind::ExpectInserted},
        {"paid", StepKind::ExpectPaid},
        {"change", StepKind::ExpectChange},
    };
    for (const auto& [word, kind] : amounts) {
        if (SameWord(what, word)) {
            s.kind = kind;
            return r.Amount(s.value) && r.End();
        }
    }
    return r.Fail("cannot expect " + Quoted(what) + " (status, count, inserted, paid or change)");
}

std::string AmountWord(const Step& s) {
    return std::to_string(s.value);
}

} // namespace

std::string_view ExportName(Export exp) {
    return kExportNames[static_cast<std::size_t>(exp)];
}

bool FindExport(std::string_view name, Export& exp) {
    for (std::size_t i = 0; i < kExportCount; ++i) {
        if (SameWord(name, kExportNames[i])) {
            exp = static_cast<Export>(i);
            return true;
        }
    }
    return false;
}

bool FindUnit(Ore value, std::size_t& index) {
    const auto values = MoneyStore::Values();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == value) {
            index = i;
            return true;
        }
    }
    return false;
}

bool IsCheck(const Step& step) {
    switch (step.kind) {
    case StepKind::Await:
    case StepKind::ExpectStatus:
    case StepKind::ExpectCount:
    case StepKind::ExpectInserted:
    case StepKind::ExpectPaid:
    case StepKind::ExpectChange:
        return true;
    default:
        return false;
    }
}

StepLine ReadStep(std::string_view line) {
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) {
        line = line.substr(0, hash);
    }
    if (line.find('\0') != std::string_view::npos) {
        return StepError{"a zero byte in the line"};
    }
    LineReader r(line);
    if (!r.More()) {
        return Blank{};
    }
    std::string_view name;
    r.Word(name, "step");
    Step s;
    bool ok = false;
    if (SameWord(name, "insert")) {
        s.kind = StepKind::Insert;
        ok = ReadInsert(r, s);
    } else if (SameWord(name, "jam") || SameWord(name, "clear")) {
        s.kind = SameWord(name, "jam") ? StepKind::Jam : StepKind::Clear;
        ok = r.Unit(s.value) && r.End();
    } else if (SameWord(name, "count")) {
        s.kind = StepKind::Count;
        std::size_t index = 0;
        ok = r.Unit(s.value) && r.Number(s.number, "piece count", 0, 1'000'000) && r.End();
        if (ok && FindUnit(s.value, index)) {
            const int capacity = MoneyStore::Capacity(index);
            if (s.number > capacity) {
                ok = r.Fail("the unit of " + std::to_string(s.value) + " holds at most " +
                            std::to_string(capacity) + " pieces");
            }
        }
    } else if (SameWord(name, "fault")) {
        s.kind = StepKind::Fault;
        ok = ReadFault(r, s);
    } else if (SameWord(name, "delay")) {
        s.kind = StepKind::Delay;
        ok = r.ExportWord(s.exp) && r.Number(s.number, "delay in ms", 0, kMaxMs) && r.End();
    } else if (SameWord(name, "customer")) {
        s.kind = StepKind::Customer;
        ok = r.Choice(s.on, "auto", "manual") && r.End();
    } else if (SameWord(name, "offline")) {
        s.kind = StepKind::Offline;
        ok = r.Choice(s.on, "on", "off") && r.End();
    } else if (SameWord(name, "wait")) {
        s.kind = StepKind::Wait;
        ok = r.Number(s.number, "wait in ms", 0, kMaxMs) && r.End();
    } else if (SameWord(name, "await")) {
        s.kind = StepKind::Await;
        ok = ReadAwait(r, s);
    } else if (SameWord(name, "expect")) {
        ok = ReadExpect(r, s);
    } else {
        r.Fail("unknown step " + Quoted(name));
    }
    if (!ok) {
        return StepError{r.Error()};
    }
    return s;
}

std::string StepText(const Step& s) {
    const std::string value = std::to_string(s.value);
    const std::string number = std::to_string(s.number);
    const std::string exp(ExportName(s.exp));
    switch (s.kind) {
    case StepKind::Insert:
        return "insert " + value + " x" + number;
    case StepKind::Jam:
        return "jam " + value;
    case StepKind::Clear:
        return "clear " + value;
    case StepKind::Count:
        return "count " + value + " " + number;
    case StepKind::Fault:
        return "fault " + exp +
               (s.fault == FaultMode::Once     ? " once"
                : s.fault == FaultMode::Always ? " always"
                                               : " off");
    case StepKind::Delay:
        return "delay " + exp + " " + number;
    case StepKind::Customer:
        return s.on ? "customer auto" : "customer manual";
    case StepKind::Offline:
        return s.on ? "offline on" : "offline off";
    case StepKind::Wait:
        return "wait " + number;
    case StepKind::Await:
        return "await " + exp + (s.hasNumber ? " " + number : "");
    case StepKind::ExpectStatus:
        return "expect status " + s.text;
    case StepKind::ExpectCount:
        return "expect count " + value + " " + number;
    case StepKind::ExpectInserted:
        return "expect inserted " + AmountWord(s);
    case StepKind::ExpectPaid:
        return "expect paid " + AmountWord(s);
    case StepKind::ExpectChange:
        return "expect change " + AmountWord(s);
    }
    return {};
}

std::variant<std::vector<NumberedStep>, ScenarioError> ReadScenario(std::string_view text) {
    std::vector<NumberedStep> steps;
    int number = 0;
    // Editors on Windows like to start a UTF-8 file with a byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        StepLine read = ReadStep(line);
        if (auto* error = std::get_if<StepError>(&read)) {
            return ScenarioError{number, std::move(error->message)};
        }
        if (auto* step = std::get_if<Step>(&read)) {
            steps.push_back({number, std::move(*step)});
        }
    }
    return steps;
}

} // namespace sim
