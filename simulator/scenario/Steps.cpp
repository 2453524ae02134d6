/*
 * Reads control steps from text and prints them back. ReadStep parses one line; a lone pipe
 * request uses it directly, and ReadScenario calls it for each line of a scenario file. StepText
 * renders a Step in its canonical spelling. A line has its '#' comment cut and is checked for zero
 * bytes and UTF-8. It is then dispatched on its first word to small readers built on LineReader,
 * which consumes words and keeps the first error. ReadScenario handles repeat and end itself: it
 * keeps a stack of open repeats, unrolls each one as it ends, and refuses a file whose unrolled
 * length would pass kMaxScenarioSteps.
 */
#include "Steps.h"

#include <charconv>

namespace sim {

namespace {

// Indexed by Export: ExportName and FindExport convert by position, so this order must follow the
// enum.
constexpr std::array<std::string_view, kExportCount> kExportNames{
    "GetCallBack",         "PelvarLogin",        "PelvarLogout",           "PelvarReBegin",
    "PelvarFinishPayment", "PelvarFinishChange", "PelvarGetOverallStatus", "PelvarGetMoneyStatus",
    "PelvarFree",
};

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case folding covers ASCII only, so "PELVARLOGIN" matches "PelvarLogin" while non-ASCII bytes
// must be equal.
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
    // Eighteen digits always stay below the int64 limit, so from_chars cannot overflow and its
    // result needs no check. A longer word is refused even when it has leading zeros.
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

    // what names the missing word in the error. Callers that already know More() is true pass an
    // empty text.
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
        // Reading up to a million and then requiring an exact unit means "150", "0" and "abc" all
        // get the same message.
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
        // Amounts are hundredths from zero up to 10^17.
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
    // A piece count for the unit of value: the range the unit can hold.
    bool Pieces(Ore value, std::int64_t& count) {
        // Pieces is only called after Unit, so FindUnit finds the index. Capacity comes from the
        // initial fill: 200 for coin units and 50 for note units.
        std::size_t index = 0;
        FindUnit(value, index);
        const int capacity = MoneyStore::Capacity(index);
        std::string_view word;
        if (!Word(word, "piece count")) {
            return false;
        }
        // The range is checked in two stages, so a number too large for any unit still gets a
        // message with this unit's own limit.
        if (!ReadNumber(word, 0, 999'999'999'999'999'999, count)) {
            return Fail("bad piece count " + Quoted(word) + " (0 to " + std::to_string(capacity) +
                        ")");
        }
        if (count > capacity) {
            return Fail("the " + UnitName(value) + " unit holds at most " +
                        std::to_string(capacity) + " pieces");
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
            // on is true only for the yes word: "Manual" against auto/manual gives false.
            on = SameWord(word, yes);
            return true;
        }
        return Fail("expected " + choices + ", not " + Quoted(word));
    }
    bool More() const { return !rest_.empty(); }
    // Reads from a copy, so nothing is consumed.
    std::string_view Peek() const {
        std::string_view rest = rest_;
        return NextWord(rest);
    }
    std::string_view Rest() const { return rest_; }
    // Readers finish with End, so trailing words become an error instead of being dropped.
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
    // Without a second word, one piece is inserted.
    s.number = 1;
    if (r.More()) {
        std::string_view word;
        // More() was true, so Word cannot fail here.
        r.Word(word, "");
        // The count word is "x3" or "X3"; a bare "x" fails the size test, and the number must be 1
        // to kMaxPieces.
        if (word.size() < 2 || Lower(word[0]) != 'x' ||
            !ReadNumber(word.substr(1), 1, kMaxPieces, s.number)) {
            return r.Fail("bad piece count " + Quoted(word) + " (x1 to x" +
                          std::to_string(kMaxPieces) + ")");
        }
    }
    return r.End();
}

std::string_view NextWordOf(const LineReader& r) {
    return r.Peek();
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
    // "await inserted" takes an amount. Any other word must be an export, optionally followed by a
    // count of returns that sets hasNumber, so StepText prints it back.
    if (SameWord(NextWordOf(r), "inserted")) {
        std::string_view word;
        r.Word(word, "");
        s.kind = StepKind::AwaitInserted;
        return r.Amount(s.value) && r.End();
    }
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
        // The status text is the trimmed rest of the line and skips End. Because ReadStep cuts at
        // '#', the text can never contain one.
        s.text = std::string(r.Rest());
        return true;
    }
    if (SameWord(what, "count")) {
        s.kind = StepKind::ExpectCount;
        return r.Unit(s.value) && r.Pieces(s.value, s.number) && r.End();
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
    // Reached when the word matches none of the five; the kind is left unset because the step is
    // discarded.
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

// Linear search over the values; index is left untouched when no unit matches.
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

// The steps that wait for or verify the simulator's state rather than change it.
bool IsCheck(const Step& step) {
    switch (step.kind) {
    case StepKind::Await:
    case StepKind::AwaitInserted:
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
    // A '#' anywhere starts a comment, even inside the text of expect status.
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) {
        line = line.substr(0, hash);
    }
    // A zero byte is valid UTF-8, so it is caught before that check.
    if (line.find('\0') != std::string_view::npos) {
        return StepError{"a zero byte in the line"};
    }
    std::size_t at = 0;
    // at is the first byte of the first bad sequence. The message shows it in hex with a 1-based
    // column: a lone 0xE9 at the start reads byte 0xE9 at column 1.
    if (!IsUtf8(line, &at)) {
        char hex[8];
        static constexpr char kDigits[] = "0123456789ABCDEF";
        const auto byte = static_cast<unsigned char>(line[at]);
        hex[0] = kDigits[byte >> 4];
        hex[1] = kDigits[byte & 15];
        hex[2] = '\0';
        return StepError{"not UTF-8 (byte 0x" + std::string(hex) + " at column " +
                         std::to_string(at + 1) + "): save the file as UTF-8"};
    }
    LineReader r(line);
    // An empty or comment-only line is Blank, not an error.
    if (!r.More()) {
        return Blank{};
    }
    std::string_view name;
    // Cannot fail: More() was true.
    r.Word(name, "step");
    Step s;
    bool ok = false;
    if (SameWord(name, "insert")) {
        s.kind = StepKind::Insert;
        ok = ReadInsert(r, s);
    } else if (SameWord(name, "jam") || SameWord(name, "clear")) {
        // jam and clear read the same unit value and differ only in kind.
        s.kind = SameWord(name, "jam") ? StepKind::Jam : StepKind::Clear;
        ok = r.Unit(s.value) && r.End();
    } else if (SameWord(name, "count")) {
        s.kind = StepKind::Count;
        ok = r.Unit(s.value) && r.Pieces(s.value, s.number) && r.End();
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
        // ReadExpect sets the kind itself, since it depends on the second word.
        ok = ReadExpect(r, s);
    } else if (SameWord(name, "repeat") || SameWord(name, "end")) {
        // Only ReadScenario understands repeat and end, so a single step line refuses them.
        r.Fail(std::string(SameWord(name, "end") ? "end" : "repeat") +
               " belongs in a scenario file, around steps");
    } else {
        r.Fail("unknown step " + Quoted(name));
    }
    // ok stays false for the repeat, end and unknown branches, which only record the error.
    if (!ok) {
        return StepError{r.Error()};
    }
    return s;
}

// Canonical form: lower-case step words, exact export names, values in hundredths and insert
// always with its count. For example, "INSERT 500" comes back as "insert 500 x1".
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
    case StepKind::AwaitInserted:
        return "await inserted " + AmountWord(s);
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

namespace {

// A repeat being read: where it began, how often, and its first step.
struct OpenRepeat {
    // The repeat line's number, for "repeat without an end".
    int line;
    std::int64_t times;
    // Index in steps that the repeat's first step takes.
    std::size_t first;
};

// One repeat's steps, already read into steps[first ...], unrolled in place:
// the rounds after the first are copies, each step's round said innermost
// first.
void Unroll(std::vector<NumberedStep>& steps, const OpenRepeat& r) {
    // body is the number of steps inside this repeat, with nested repeats already unrolled.
    // Example: body 2 and times 3 append four copies marked round 2 and round 3, then mark the
    // originals round 1.
    const std::size_t body = steps.size() - r.first;
    const std::string of = " of " + std::to_string(r.times);
    auto mark = [&](NumberedStep& s, std::int64_t round) {
        const std::string here = "round " + std::to_string(round) + of;
        // Inner repeats were marked when they ended, so the outer round is appended after them, as
        // in "round 2 of 3, round 1 of 2".
        s.round = s.round.empty() ? here : s.round + ", " + here;
    };
    steps.reserve(r.first + body * static_cast<std::size_t>(r.times));
    for (std::int64_t round = 2; round <= r.times; ++round) {
        for (std::size_t i = 0; i < body; ++i) {
            NumberedStep copy = steps[r.first + i];
            mark(copy, round);
            steps.push_back(std::move(copy));
        }
    }
    for (std::size_t i = 0; i < body; ++i) {
        mark(steps[r.first + i], 1);
    }
}

} // namespace

std::variant<std::vector<NumberedStep>, ScenarioError> ReadScenario(std::string_view text) {
    if (text.size() > kMaxScenarioBytes) {
        return ScenarioError{0,
                             "the file is larger than " + std::to_string(kMaxScenarioMiB) + " MiB"};
    }
    // Checked before the UTF-8 mark is stripped; a UTF-16 file would otherwise fail later on its
    // first line with a less helpful message.
    if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF") {
        return ScenarioError{1, "the file is UTF-16: save it as UTF-8"};
    }
    std::vector<NumberedStep> steps;
    std::vector<OpenRepeat> open;
    int number = 0;
    // Editors on Windows like to start a UTF-8 file with a byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    // What the steps read so far run, their repeats unrolled: inner repeats
    // are unrolled as they end, so this is known at every line.
    auto runs = [&](std::int64_t more) {
        // Works outward from the innermost open repeat, multiplying its body by its rounds.
        // Example: steps.size() 4, one open repeat with first 2 and times 3, and more 1 give total
        // 5, body 3, then 2 + 9 = 11. It stops as soon as the total passes the limit.
        std::size_t total = steps.size() + static_cast<std::size_t>(more);
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            const std::size_t body = total - it->first;
            total = it->first + body * static_cast<std::size_t>(it->times);
            if (total > kMaxScenarioSteps) {
                return total;
            }
        }
        return total;
    };
    const std::string tooMany =
        "the scenario runs more than " + std::to_string(kMaxScenarioSteps) + " steps";
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Lines end at '\n'; a '\r' before it is trimmed as trailing space by LineReader.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        LineReader r(line.substr(0, line.find('#')));
        const std::string_view word = r.Peek();
        // repeat and end are handled here only on a line without a zero byte that is valid UTF-8.
        // Other lines go to ReadStep, which reports those faults with their own messages.
        if (line.find('\0') == std::string_view::npos && IsUtf8(line) &&
            (SameWord(word, "repeat") || SameWord(word, "end"))) {
            std::string_view skip;
            r.Word(skip, "");
            if (SameWord(word, "end")) {
                if (!r.End()) {
                    return ScenarioError{number, r.Error()};
                }
                if (open.empty()) {
                    return ScenarioError{number, "end without a repeat"};
                }
                const OpenRepeat done = open.back();
                open.pop_back();
                // Counts the times - 1 further rounds that Unroll will add, carried through any
                // repeats still open, before any step is copied.
                if (runs(static_cast<std::int64_t>(steps.size() - done.first) * (done.times - 1)) >
                    kMaxScenarioSteps) {
                    return ScenarioError{number, tooMany};
                }
                Unroll(steps, done);
                continue;
            }
            std::int64_t times = 0;
            if (!r.Number(times, "number of rounds", 1, kMaxRepeat) || !r.End()) {
                return ScenarioError{number, r.Error()};
            }
            open.push_back({number, times, steps.size()});
            continue;
        }
        StepLine read = ReadStep(line);
        if (auto* error = std::get_if<StepError>(&read)) {
            return ScenarioError{number, std::move(error->message)};
        }
        // A Blank line adds nothing but still advances number.
        if (auto* step = std::get_if<Step>(&read)) {
            if (runs(1) > kMaxScenarioSteps) {
                return ScenarioError{number, tooMany};
            }
            steps.push_back({number, std::move(*step), {}});
        }
    }
    if (!open.empty()) {
        // Reported at the line of the innermost repeat still open.
        return ScenarioError{open.back().line, "repeat without an end"};
    }
    return steps;
}

std::string UnitName(Ore value) {
    // Whole kronor only: 2000 gives "20 kr". Every unit value is a multiple of 100.
    return std::to_string(value / 100) + " kr";
}

std::string Kronor(Ore amount) {
    // Example: -305 gives magnitude 305 and ore 5, so "-3,05 kr".
    const Ore magnitude = amount < 0 ? -amount : amount;
    const Ore ore = magnitude % 100;
    return (amount < 0 ? "-" : "") + std::to_string(magnitude / 100) + (ore < 10 ? ",0" : ",") +
           std::to_string(ore) + " kr";
}

bool IsUtf8(std::string_view text, std::size_t* at) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = bytes[i];
        std::size_t length = 1;
        std::uint32_t code = lead;
        // The lead byte fixes the sequence length and its payload bits. C0, C1, F5 to FF and a
        // lone continuation byte 80 to BF start no valid sequence and stop the scan at that byte.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else if (lead >= 0x80) {
            break;
        }
        // A sequence cut off by the end of the text is bad, which leaves at on its lead byte.
        bool good = i + length <= text.size();
        for (std::size_t k = 1; good && k < length; ++k) {
            good = (bytes[i + k] & 0xC0) == 0x80;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        // Overlong three- and four-byte forms, surrogates, past U+10FFFF.
        if (good && ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
                     (length == 4 && (code < 0x10000 || code > 0x10FFFF)))) {
            good = false;
        }
        if (!good) {
            break;
        }
        i += length;
    }
    if (at) {
        *at = i;
    }
    // On success at is set too, to text.size().
    return i == text.size();
}

} // namespace sim
