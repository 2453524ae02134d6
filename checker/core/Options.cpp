/*
 * Parses DrvCheck's arguments into Options and builds the usage text. A Parser walks the arguments
 * once, sending each to Option or Path and stopping at the first error, which it leaves in the
 * result rather than throwing. Options taking a value get it from Value, either after '=' or from
 * the next argument, and Number or Text then check it; a flag per option refuses a second
 * occurrence. UsageText reads its defaults from a default-constructed Options, so the printed
 * defaults stay in step with the struct.
 */
#include "checker/core/Options.h"

#include "contract/DriverText.h"

#include <string_view>

namespace {

// Upper bounds of --cycles and --timeout-ms; both fit the int and unsigned they are stored in.
constexpr unsigned long kMaxCycles = 100000;
constexpr unsigned long kMaxTimeoutMs = 3600000;

std::string Quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

std::string WholeNumberWanted(std::string_view option, unsigned long max) {
    return std::string(option) + " needs a whole number from 1 to " +
           GroupedNumber(static_cast<long long>(max));
}

// Decimal digits only: a sign, a blank or a separator is refused rather than
// guessed at, so that "1 000" or "-5" cannot silently mean something else.
std::optional<unsigned long> WholeNumber(std::string_view text, unsigned long max) {
    // "0" passes the digit loop but is refused by the lower bound of 1. With max 100000, "100001"
    // is refused at its last digit, when value exceeds max.
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > max) { // before it can overflow: max * 10 + 9 fits
            return std::nullopt;
        }
    }
    if (value < 1) {
        return std::nullopt;
    }
    return value;
}

class Parser {
public:
    explicit Parser(const std::vector<std::string>& args) : args_(args) {}

    ParsedCommandLine Run() {
        bool optionsEnded = false;
        // next_ is a member because Value may consume the following argument too; the loop stops
        // as soon as an error is set.
        for (next_ = 0; next_ < args_.size() && result_.error.empty();) {
            const std::string& arg = args_[next_++];
            // Only the first "--" ends the options; any later "--" is taken as a path.
            if (!optionsEnded && arg == "--") {
                optionsEnded = true;
            } else if (!optionsEnded && (arg == "/?" || arg.starts_with('-'))) {
                Option(arg);
            } else {
                Path(arg);
            }
        }
        return result_;
    }

private:
    void Path(const std::string& arg) {
        Options& options = result_.options;
        // An empty argument can only be a path here, and is refused rather than treated as no
        // path.
        if (arg.empty()) {
            result_.error = "the driver path is empty";
        } else if (options.dllPath) {
            result_.error = "only one driver path may be given (" + Quoted(*options.dllPath) +
                            " and " + Quoted(arg) + ")";
        } else {
            options.dllPath = arg;
        }
    }

    void Option(const std::string& arg) {
        Options& options = result_.options;
        // Only the exact help forms stop here; "--help=x" falls through to the value check below.
        if (arg == "-h" || arg == "/?" || arg == "--help") {
            options.help = true;
            return;
        }
        // "--cycles=5" splits into name "--cycles" and inline value "5"; "--cycles=" leaves an
        // empty inline value, which Number then refuses.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (equals != std::string::npos) {
            inlineValue_ = arg.substr(equals + 1);
        } else {
            inlineValue_.reset();
        }
        // These flags carry no seen flag, so repeating one is accepted.
        if (name == "--quick" || name == "--version" || name == "--help" || name == "-h") {
            // Help gets here only as "--help=value" or "-h=value".
            if (inlineValue_) {
                result_.error = name + " takes no value";
            } else {
                (name == "--quick" ? options.quick : options.version) = true;
            }
        } else if (name == "--cycles") {
            if (const auto value = Number(name, kMaxCycles, cyclesSeen_)) {
                options.cycles = static_cast<int>(*value);
            }
        } else if (name == "--timeout-ms") {
            if (const auto value = Number(name, kMaxTimeoutMs, timeoutSeen_)) {
                options.timeoutMs = static_cast<unsigned>(*value);
            }
        } else if (name == "--amount") {
            if (auto value = Text(name, "a value", amountSeen_)) {
                options.amountText = std::move(*value);
            }
        } else if (name == "--decimal") {
            if (auto value = Text(name, "a decimal separator", decimalSeen_)) {
                // One character that cannot be part of a digit string.
                const char c = (*value)[0];
                // Refuses more than one character, digits, signs, blanks, control characters and
                // anything outside printable ASCII.
                if (value->size() != 1 || (c >= '0' && c <= '9') || c == '-' || c == '+' ||
                    static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
                    result_.error =
                        "--decimal takes one character such as , or ., not " + Quoted(*value);
                } else {
                    options.decimal = c;
                }
            }
        } else if (name == "--junit") {
            if (auto value = Text(name, "a file name", junitSeen_)) {
                options.junitPath = std::move(*value);
            }
        } else {
            result_.error = "unknown option " + Quoted(name);
        }
    }

    // The option's value: after '=' or the next argument, whatever it looks
    // like (an amount may well start with '-').
    std::optional<std::string> Value(const std::string& name, bool& seen) {
        // The flag is set before the value is read, so a second occurrence fails even when the
        // first had no value.
        if (seen) {
            result_.error = name + " given twice";
            return std::nullopt;
        }
        seen = true;
        if (inlineValue_) {
            return inlineValue_;
        }
        // The next argument is taken whatever it looks like, so "--amount -5" yields "-5" and not
        // an unknown option.
        if (next_ < args_.size()) {
            return args_[next_++];
        }
        return std::nullopt;
    }

    std::optional<unsigned long> Number(const std::string& name, unsigned long max, bool& seen) {
        const auto text = Value(name, seen);
        // An error here is "given twice"; it is kept rather than overwritten by the number
        // message.
        if (!result_.error.empty()) {
            return std::nullopt;
        }
        if (!text) {
            result_.error = WholeNumberWanted(name, max);
            return std::nullopt;
        }
        const auto value = WholeNumber(*text, max);
        if (!value) {
            result_.error = WholeNumberWanted(name, max) + ", not " + Quoted(*text);
        }
        return value;
    }

    std::optional<std::string> Text(const std::string& name, const char* what, bool& seen) {
        auto text = Value(name, seen);
        // A missing value and an empty one ("--junit=") give the same error.
        if (result_.error.empty() && (!text || text->empty())) {
            result_.error = name + " needs " + what;
        }
        return result_.error.empty() ? text : std::nullopt;
    }

    const std::vector<std::string>& args_;
    std::size_t next_ = 0;
    std::optional<std::string> inlineValue_;
    bool cyclesSeen_ = false;
    bool timeoutSeen_ = false;
    bool amountSeen_ = false;
    bool junitSeen_ = false;
    bool decimalSeen_ = false;
    ParsedCommandLine result_;
};

} // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    // Each call builds a fresh Parser, so seen flags never carry over between command lines.
    return Parser(args).Run();
}

std::string UsageText() {
    const Options defaults;
    return "Usage: DrvCheck [PATH-TO-DLL] [options]\n"
           "Checks a cash unit driver against its contract in child processes started in\n"
           "the driver's folder: checks load to floating-point share one until one of them\n"
           "ends it (the rest go on in a fresh one); the cycles and the flood get theirs.\n"
           "Without a path it checks MurroTolvane.dll in DrvCheck's own folder.\n"
           "\n"
           "  --cycles N       load/release cycles, 1 to " +
           GroupedNumber(kMaxCycles) + " (default " + GroupedNumber(defaults.cycles) +
           ")\n"
           "  --amount TEXT    test payment, read as the console reads it (default " +
           defaults.amountText +
           ")\n"
           "  --timeout-ms N   ms for each driver call, 1 to " +
           GroupedNumber(kMaxTimeoutMs) + " (default " + GroupedNumber(defaults.timeoutMs) +
           ")\n"
           "  --decimal C      decimal separator of amounts (default: the user's setting)\n"
           "  --junit FILE     also write the results to FILE as JUnit XML\n"
           "  --quick          skip the cycles and flood checks\n"
           "  --version        print the version\n"
           "  -h, --help, /?   print this text\n"
           "  --               ends the options (for a path that starts with -)\n"
           "\n"
           "Exit code: 0 every check passed (warnings allowed), 1 at least one check\n"
           "           failed, 2 the check could not run, 3 DrvCheck itself failed.\n";
}
