/*
 * Tests the text report, the exit code and the JUnit XML output. Because the XML has to be
 * well-formed, a small strict reader is built here. DecodeUtf8 and XmlChar check the encoding and
 * every character first, then XmlReader parses the declaration, elements, attributes and
 * references into an Element tree that the tests query by name and position. The text report is
 * split with Lines, and IsCheckLine applies the pattern that build logs match. Check builds
 * results for the tables, and the hostile-text test passes markup, controls and broken UTF-8
 * through every field of both outputs.
 */
#include "contract/Report.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- A small, strict XML 1.0 reader: enough to prove the JUnit output is
// well-formed and to read back what it says.

struct Element {
    std::string name;
    // A sorted map, so whole attribute sets compare equal whatever order the output wrote them in.
    std::map<std::string, std::string> attributes;
    std::vector<Element> children;
    std::string text; // character data of this element alone, references resolved

    // Finds the nth child of that name, counting from 0 among same-named children only. nth is
    // decremented only when the name matches, so Child("testcase", 2) skips the properties and
    // system-out around the cases; the result is nullptr when there are fewer.
    const Element* Child(std::string_view childName, std::size_t nth = 0) const {
        for (const Element& child : children) {
            if (child.name == childName && nth-- == 0) {
                return &child;
            }
        }
        return nullptr;
    }
};

// The Char production of XML 1.0: tab, LF, CR and the listed ranges, which leave out the other C0
// controls, surrogates, U+FFFE and U+FFFF.
bool XmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Encodes by range in 1 to 4 bytes; for example U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 |
// (0xE9 & 0x3F) = 0xA9. Callers pass only values that have passed XmlChar.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code points of strict UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF), or nothing.
std::optional<std::u32string> DecodeUtf8(std::string_view bytes) {
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The lead byte sets the length. A continuation byte (0x80 to 0xBF), or 0xF8 and above, as
        // a lead gives 0 and fails, as does a sequence that would run past the end.
        const std::size_t length = b < 0x80                ? 1
                                   : b >= 0xC0 && b < 0xE0 ? 2
                                   : b >= 0xE0 && b < 0xF0 ? 3
                                   : b >= 0xF0 && b < 0xF8 ? 4
                                                           : 0;
        if (length == 0 || i + length > bytes.size()) {
            return std::nullopt;
        }
        // The lead keeps its low 7 - length bits: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three
        // and 0x07 for four; each continuation byte then adds six bits.
        char32_t c = length == 1 ? b : b & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            c = (c << 6) | (next & 0x3F);
        }
        // smallest[length] rejects overlong forms; for example C0 80 decodes to 0, which is below
        // 0x80. The other tests reject encoded surrogates and values above U+10FFFF, such as those
        // from leads F5 to F7.
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return std::nullopt;
        }
        out += c;
        i += length;
    }
    return out;
}

// Accepts only the declaration, nested elements, double-quoted attributes, character data and
// references. A comment, CDATA section, processing instruction or single-quoted attribute fails as
// an unnamed element or a malformed attribute.
class XmlReader {
public:
    // The root element, or nothing with the reason in error.
    std::optional<Element> Read(std::string_view document) {
        // The whole document is checked as UTF-8 and for forbidden characters before parsing, so
        // the parser can then step through bytes knowing every sequence is good.
        const auto decoded = DecodeUtf8(document);
        if (!decoded) {
            return Fail("not valid UTF-8");
        }
        for (char32_t c : *decoded) {
            if (!XmlChar(c)) {
                // to_string prints the code point in decimal, for example 1 for U+0001.
                return Fail("a character XML 1.0 forbids: " + std::to_string(c));
            }
        }
        s_ = document;
        constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
        // The declaration must be the very first bytes, exactly as written, with no byte order
        // mark, blank or other quoting before it.
        if (s_.substr(0, kDeclaration.size()) != kDeclaration) {
            return Fail("no XML declaration");
        }
        i_ = kDeclaration.size();
        SkipBlanks();
        Element root;
        if (!ReadElement(root)) {
            return std::nullopt;
        }
        SkipBlanks();
        if (i_ != s_.size()) {
            return Fail("something after the root element");
        }
        return root;
    }

    // Empty after a successful Read; otherwise it holds the first reason found, with the byte
    // offset where it was found.
    std::string error;

private:
    // Records only the first reason, and returns nullopt so that Read can return its result
    // directly.
    std::nullopt_t Fail(std::string why) {
        if (error.empty()) {
            error = why + " at byte " + std::to_string(i_);
        }
        return std::nullopt;
    }

    bool Eat(std::string_view text) {
        if (s_.substr(i_, text.size()) != text) {
            return false;
        }
        i_ += text.size();
        return true;
    }

    void SkipBlanks() {
        while (i_ < s_.size() &&
               std::string_view(" \t\r\n").find(s_[i_]) != std::string_view::npos) {
            ++i_;
        }
    }

    // Accepts bytes that std::isalnum approves, plus '-' and '_'; a name with ':' or '.' stops
    // early, and the caller then fails on what follows.
    std::string Name() {
        const std::size_t start = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) ||
                                  s_[i_] == '-' || s_[i_] == '_')) {
            ++i_;
        }
        return std::string(s_.substr(start, i_ - start));
    }

    // After '&': a predefined entity or a character reference.
    bool Reference(std::string& out) {
        static const std::map<std::string, char> kEntities = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        // The reference runs to the next ';' wherever it is, even past markup; anything that is
        // not one of the five entities or a valid character reference is then refused.
        const std::size_t end = s_.find(';', i_);
        if (end == std::string_view::npos) {
            // The comma operator discards Fail's nullopt, so the function returns false while the
            // reason stays recorded.
            return Fail("an unfinished reference"), false;
        }
        const std::string name(s_.substr(i_, end - i_));
        i_ = end + 1;
        if (const auto entity = kEntities.find(name); entity != kEntities.end()) {
            out += entity->second;
            return true;
        }
        // Hex needs "#x" plus at least one digit. "#x" alone leaves hex false, its digits become
        // "x", and the decimal check fails; "&;" gives an empty name and fails too.
        const bool hex = name.size() > 2 && name[0] == '#' && name[1] == 'x';
        const std::string digits = name.substr(hex ? 2 : 1);
        // At most 8 digits keeps the value within 32 bits (99999999 or 0xFFFFFFFF at most), and
        // since the digits are checked first, stoul does not throw here.
        if (name.empty() || name[0] != '#' || digits.empty() ||
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                std::string::npos ||
            digits.size() > 8) {
            return Fail("an unknown reference &" + name + ";"), false;
        }
        const auto c = static_cast<char32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
        // Character references obey the same rule as raw text, so "&#0;" fails. The literal "&#0;"
        // in the hostile text must therefore reach the XML with its '&' escaped.
        if (!XmlChar(c)) {
            return Fail("a reference to a forbidden character"), false;
        }
        AppendUtf8(out, c);
        return true;
    }

    bool ReadElement(Element& element) {
        if (!Eat("<")) {
            return Fail("no element"), false;
        }
        element.name = Name();
        if (element.name.empty()) {
            return Fail("an element without a name"), false;
        }
        for (;;) {
            // before detects a missing blank: unless the tag ends, each attribute must follow
            // whitespace, so <a b="1"c="2"> fails at c.
            const std::size_t before = i_;
            SkipBlanks();
            if (Eat("/>")) {
                return true;
            }
            if (Eat(">")) {
                break;
            }
            if (i_ == before) {
                return Fail("no blank before an attribute"), false;
            }
            const std::string name = Name();
            if (name.empty() || !Eat("=\"")) {
                return Fail("a malformed attribute"), false;
            }
            std::string value;
            // A raw '<' is refused inside a value; references are resolved and every other byte is
            // copied as it stands, whitespace included.
            while (i_ < s_.size() && s_[i_] != '"') {
                if (s_[i_] == '<') {
                    return Fail("'<' in an attribute value"), false;
                }
                // The index moves past the byte first, so Reference starts just after '&' and the
                // plain branch reads the byte at i_ - 1.
                if (s_[i_++] == '&') {
                    if (!Reference(value)) {
                        return false;
                    }
                } else {
                    value += s_[i_ - 1];
                }
            }
            if (!Eat("\"")) {
                return Fail("an unclosed attribute"), false;
            }
            if (!element.attributes.emplace(name, value).second) {
                return Fail("attribute " + name + " twice"), false;
            }
        }
        for (;;) {
            if (i_ >= s_.size()) {
                return Fail("<" + element.name + "> never closed"), false;
            }
            if (Eat("</")) {
                // The closing name must match exactly, with '>' right after it; a blank before '>'
                // is refused.
                if (Name() != element.name || !Eat(">")) {
                    return Fail("</" + element.name + "> expected"), false;
                }
                return true;
            }
            if (s_[i_] == '<') {
                element.children.emplace_back();
                if (!ReadElement(element.children.back())) {
                    return false;
                }
            } else if (Eat("&")) {
                if (!Reference(element.text)) {
                    return false;
                }
            } else if (Eat("]]>")) {
                return Fail("]]> in character data"), false;
            } else {
                // Text collects this element's own character data, including the blanks between
                // its children.
                element.text += s_[i_++];
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// getline drops each '\n', and a final newline adds no empty element, so "a\n\nb\n" gives {"a",
// "", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// What build logs look for: ^(PASS|WARN|FAIL|SKIP)  (\S+) +(.*)$
bool IsCheckLine(std::string_view line) {
    // Needs a verdict word, exactly two spaces, then a name ending at a plain space; for example
    // "PASS  load   x" finds that space at index 10. A name followed by a tab, or one running to
    // the end of the line, fails.
    const std::string_view word = line.substr(0, 4);
    if ((word != "PASS" && word != "WARN" && word != "FAIL" && word != "SKIP") ||
        line.substr(4, 2) != "  ") {
        return false;
    }
    const std::size_t nameEnd = line.find_first_of(" \t\n\v\f\r", 6);
    // nameEnd != 6 means the name is at least one character long.
    return nameEnd != 6 && nameEnd != std::string_view::npos && line[nameEnd] == ' ';
}

// Builds results in field order, with no observations and 0 seconds unless given, and the last
// field false; one test sets checkerError afterwards.
CheckResult Check(std::string name, Verdict verdict, std::string reason,
                  std::vector<std::string> observed = {}, double seconds = 0) {
    return {std::move(name), verdict, std::move(reason), std::move(observed), seconds, false};
}

// ---- The text report

TEST(FormatReport, LaysOutHeadingChecksSummaryObservationsAndDriverTexts) {
    const RunSummary run{"DrvCheck 1.0.0 (64-bit)",
                         "C:\\drivers\\MurroTolvane.dll",
                         {{"PelvarGetOverallStatus after PelvarLogin", "Inloggad"}},
                         3.24,
                         {},
                         {}};
    const std::vector<CheckResult> results = {
        Check("load", Verdict::Pass, "loaded by full path in 4 ms"),
        Check("commands", Verdict::Fail, "PelvarLogin: process ended with c00000fd stack overflow",
              {"PelvarLogin(\"*\", \"*\") called", "no return"}),
        Check("floating-point", Verdict::Warn,
              "PelvarLogin left the x87 precision at 53 bits (control word 027F)",
              {"control word 027F after PelvarLogin"}),
        Check("release", Verdict::Fail, "PelvarFree did not return within 1 500 ms"),
        Check("strings", Verdict::Warn, "nothing observed"),
        Check("flood", Verdict::Skip, "skipped (--quick)"),
    };
    // Each name is padded to 22 columns plus a space, and the summary rounds 3.24 to 3.2. Blocks
    // follow only for a FAIL or WARN with observations, so the release FAIL and the strings WARN
    // get none; the driver texts come last, quoted.
    EXPECT_EQ(FormatReport(run, results),
              "DrvCheck 1.0.0 (64-bit) checking C:\\drivers\\MurroTolvane.dll\n"
              "\n"
              "PASS  load                   loaded by full path in 4 ms\n"
              "FAIL  commands               PelvarLogin: process ended with c00000fd stack "
              "overflow\n"
              "WARN  floating-point         PelvarLogin left the x87 precision at 53 bits (control "
              "word 027F)\n"
              "FAIL  release                PelvarFree did not return within 1 500 ms\n"
              "WARN  strings                nothing observed\n"
              "SKIP  flood                  skipped (--quick)\n"
              "\n"
              "1 passed, 2 warnings, 2 failed, 1 skipped in 3.2 s: the driver breaks the contract\n"
              "\n"
              "FAIL commands: PelvarLogin: process ended with c00000fd stack overflow\n"
              "  PelvarLogin(\"*\", \"*\") called\n"
              "  no return\n"
              "\n"
              "WARN floating-point: PelvarLogin left the x87 precision at 53 bits (control word "
              "027F)\n"
              "  control word 027F after PelvarLogin\n"
              "\n"
              "Texts from the driver\n"
              "  PelvarGetOverallStatus after PelvarLogin: \"Inloggad\"\n");
}

TEST(FormatReport, CheckLinesKeepTheirColumnsAndStayOneLine) {
    struct Case {
        CheckResult result;
        const char* expected;
    };
    const Case cases[] = {
        {Check("exports", Verdict::Pass, "all nine"), "PASS  exports                all nine"},
        {Check("callback-registration", Verdict::Warn, "late"),
         "WARN  callback-registration  late"},
        {Check("a-name-of-22-chars-xyz", Verdict::Fail, "x"), "FAIL  a-name-of-22-chars-xyz x"},
        {Check("a-name-of-23-chars-xyzw", Verdict::Skip, "x"), "SKIP  a-name-of-23-chars-xyzw x"},
        {Check("cycles", Verdict::Pass, ""), "PASS  cycles                 "},
        {Check("strings", Verdict::Fail, "line\r\nbreak\tand\x1B[31mcolour\x7F"),
         "FAIL  strings                line  break and [31mcolour "},
        {Check("strings", Verdict::Fail, "C1\xC2\x85 and U+2028\xE2\x80\xA8."),
         "FAIL  strings                C1  and U+2028 ."},
        {Check("strings", Verdict::Fail, "bad \xFF\xC0 UTF-8 \xE2\x82"),
         "FAIL  strings                bad \xEF\xBF\xBD\xEF\xBF\xBD UTF-8 \xEF\xBF\xBD"},
        {Check("new\nname", Verdict::Fail, "x"), "FAIL  new name               x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::vector<std::string> lines = Lines(FormatReport({}, {c.result}));
        ASSERT_GE(lines.size(), 3U);
        EXPECT_EQ(lines[2], c.expected);
        EXPECT_EQ(lines[3], "");
    }
}

// Times round to one decimal: 0.04 to 0.0, 0.05 to 0.1 and 59.96 to 60.0, while negative and NaN
// times print 0.0. "warning" is singular only for 1, and any Fail turns the verdict to breaks.
TEST(FormatReport, SummaryCountsAndRoundsTheTime) {
    struct Case {
        std::vector<Verdict> verdicts;
        double seconds;
        const char* expected;
    };
    using enum Verdict;
    const Case cases[] = {
        {{Pass, Pass},
         3.2,
         "2 passed, 0 warnings, 0 failed, 0 skipped in 3.2 s: the driver "
         "keeps the contract"},
        {{Pass, Warn, Skip},
         0.04,
         "1 passed, 1 warning, 0 failed, 1 skipped in 0.0 s: the "
         "driver keeps the contract"},
        {{Fail, Warn, Warn},
         0.05,
         "0 passed, 2 warnings, 1 failed, 0 skipped in 0.1 s: the "
         "driver breaks the contract"},
        {{Fail, Fail},
         59.96,
         "0 passed, 0 warnings, 2 failed, 0 skipped in 60.0 s: the driver "
         "breaks the contract"},
        {{Skip},
         1234.5,
         "0 passed, 0 warnings, 0 failed, 1 skipped in 1234.5 s: the driver "
         "keeps the contract"},
        {{Pass},
         -1,
         "1 passed, 0 warnings, 0 failed, 0 skipped in 0.0 s: the driver keeps "
         "the contract"},
        {{Pass},
         std::numeric_limits<double>::quiet_NaN(),
         "1 passed, 0 warnings, 0 failed, 0 skipped in 0.0 s: the driver keeps the contract"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<CheckResult> results;
        for (Verdict verdict : c.verdicts) {
            results.push_back(Check("x", verdict, "r"));
        }
        RunSummary run;
        run.seconds = c.seconds;
        const std::vector<std::string> lines = Lines(FormatReport(run, results));
        ASSERT_GT(lines.size(), c.verdicts.size() + 3);
        // The summary sits after the heading, a blank, one line per check and another blank, so
        // two checks put it at index 5.
        EXPECT_EQ(lines[c.verdicts.size() + 3], c.expected);
    }
}

// The exit code is 0 for no checks or only PASS, WARN and SKIP, and 1 once any check fails.
TEST(ExitCodeFor, OneOnlyWhenACheckFailed) {
    using enum Verdict;
    struct Case {
        std::vector<Verdict> verdicts;
        int expected;
    };
    const Case cases[] = {
        {{}, 0}, {{Pass, Warn, Skip}, 0}, {{Pass, Fail}, 1}, {{Fail}, 1}, {{Skip, Skip}, 0},
    };
    for (const Case& c : cases) {
        std::vector<CheckResult> results;
        for (Verdict verdict : c.verdicts) {
            results.push_back(Check("x", verdict, "r"));
        }
        EXPECT_EQ(ExitCodeFor(results), c.expected) << c.verdicts.size() << " checks";
    }
}

// ---- JUnit XML

TEST(FormatJUnit, OneSuiteWithOneCasePerCheck) {
    const RunSummary run{"DrvCheck 1.0.0 (32-bit)",
                         "C:\\drivers\\MurroTolvane.dll",
                         {{"PelvarGetOverallStatus after PelvarLogin", "Inloggad"},
                          {"the deposit callback", "100,00"}},
                         3.2,
                         {},
                         {}};
    const std::vector<CheckResult> results = {
        Check("load", Verdict::Pass, "loaded in 4 ms", {}, 0.0044),
        Check("commands", Verdict::Fail, "PelvarLogin: process ended", {"called", "ended"}, 1.5),
        Check("release", Verdict::Fail, "PelvarFree hung", {}, 10),
        Check("floating-point", Verdict::Warn, "53 bits", {"027F"}, 0.0125),
        Check("flood", Verdict::Skip, "skipped (--quick)"),
    };
    XmlReader reader;
    const auto root = reader.Read(FormatJUnit(run, results));
    ASSERT_TRUE(root) << reader.error;
    EXPECT_EQ(root->name, "testsuites");
    // Both testsuites and its one testsuite carry the same counts, with the run time given to
    // three decimals.
    const std::map<std::string, std::string> tally = {
        {"tests", "5"}, {"failures", "2"}, {"errors", "0"}, {"skipped", "1"}, {"time", "3.200"}};
    std::map<std::string, std::string> suitesTally = tally;
    suitesTally["name"] = "DrvCheck";
    EXPECT_EQ(root->attributes, suitesTally);

    ASSERT_EQ(root->children.size(), 1U);
    const Element& suite = root->children[0];
    std::map<std::string, std::string> suiteTally = tally;
    // The suite is named by the file-name part of the driver path.
    suiteTally["name"] = "MurroTolvane.dll";
    EXPECT_EQ(suite.attributes, suiteTally);
    const Element* properties = suite.Child("properties");
    ASSERT_NE(properties, nullptr);
    ASSERT_EQ(properties->children.size(), 2U);
    EXPECT_EQ(properties->children[0].attributes.at("value"), "C:\\drivers\\MurroTolvane.dll");
    EXPECT_EQ(properties->children[1].attributes.at("value"), "DrvCheck 1.0.0 (32-bit)");
    ASSERT_NE(suite.Child("system-out"), nullptr);
    EXPECT_EQ(suite.Child("system-out")->text,
              "PelvarGetOverallStatus after PelvarLogin: \"Inloggad\"\n"
              "the deposit callback: \"100,00\"\n");

    struct Expected {
        const char* name;
        const char* time;
        const char* child;
        const char* message; // the child's message attribute, or nullptr
        const char* text;    // the child's content
    };
    // Times round to three decimals (0.0044 to 0.004, 0.0125 to 0.013). PASS and WARN go into
    // system-out prefixed with the verdict, FAIL into a failure whose text joins the observations
    // with '\n', and SKIP into skipped.
    const Expected expected[] = {
        {"load", "0.004", "system-out", nullptr, "PASS: loaded in 4 ms"},
        {"commands", "1.500", "failure", "PelvarLogin: process ended", "called\nended"},
        {"release", "10.000", "failure", "PelvarFree hung", ""},
        {"floating-point", "0.013", "system-out", nullptr, "WARN: 53 bits\n027F"},
        {"flood", "0.000", "skipped", "skipped (--quick)", ""},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        // The index counts testcase elements only, so the suite's properties and system-out do not
        // shift it.
        const Element* testcase = suite.Child("testcase", i);
        ASSERT_NE(testcase, nullptr);
        EXPECT_EQ(testcase->attributes,
                  (std::map<std::string, std::string>{
                      {"classname", "DrvCheck"}, {"name", e.name}, {"time", e.time}}));
        // A warning also carries its verdict as a property, ahead of the output.
        const bool warned = std::string(e.text).rfind("WARN", 0) == 0;
        ASSERT_EQ(testcase->children.size(), warned ? 2U : 1U);
        if (warned) {
            EXPECT_EQ(testcase->children[0].name, "properties");
        }
        const Element& child = testcase->children[warned ? 1 : 0];
        EXPECT_EQ(child.name, e.child);
        if (e.message) {
            EXPECT_EQ(child.attributes.at("message"), e.message);
        }
        if (child.name == "failure") {
            EXPECT_EQ(child.attributes.at("type"), "FAIL");
        }
        EXPECT_EQ(child.text, e.text);
    }
}

// What a broken driver may make of the texts, in every place a text goes.
TEST(FormatJUnit, StaysWellFormedWhateverTheTextsHold) {
    // The explicit length keeps the NUL inside the view; built from the literal alone, the view
    // would stop before it.
    const std::string_view controls("\x01\x1B\r\n\t \0 ", 8);
    // Besides markup characters, "]]>", controls and ill-formed UTF-8, the text holds "&amp;" and
    // "&#0;" literally, which must come back as written. It also holds "\"/>", which would end an
    // attribute and a tag if left raw.
    const std::string hostile = "<&>\"' ]]> " + std::string(controls) +
                                "\xEF\xBF\xBE \xED\xA0\x80 \xFF \xF0\x9F\x98 &amp; &#0; \"/>";
    // The same with each control character a blank and each bad sequence
    // U+FFFD; in XML, U+FFFE is one more character that cannot be there.
    const std::string blanks = "<&>\"' ]]> " + std::string(controls.size(), ' ');
    const std::string rest =
        " \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD &amp; &#0; \"/>";
    // The text report keeps that character as it is, while the XML replaces it with U+FFFD as
    // well.
    const std::string cleaned = blanks + "\xEF\xBF\xBE" + rest;
    const std::string inXml = blanks + "\xEF\xBF\xBD" + rest;
    // Every field of the run takes the hostile text: the checker, the folder of the path, and both
    // parts of a driver text.
    const RunSummary run{
        hostile, "C:\\" + hostile + "\\MurroTolvane.dll", {{hostile, hostile}}, 1, {}, {}};
    const std::vector<CheckResult> results = {
        Check(hostile, Verdict::Fail, hostile, {hostile, hostile}),
        Check(hostile, Verdict::Warn, hostile, {hostile}),
        Check(hostile, Verdict::Pass, hostile, {hostile}),
        Check(hostile, Verdict::Skip, hostile, {hostile}),
    };

    XmlReader reader;
    const auto root = reader.Read(FormatJUnit(run, results));
    ASSERT_TRUE(root) << reader.error;
    const Element& suite = root->children.at(0);
    // The suite name is still just the file name, despite the slash and quotes in the folder part.
    EXPECT_EQ(suite.attributes.at("name"), "MurroTolvane.dll");
    EXPECT_EQ(suite.Child("properties")->children.at(0).attributes.at("value"),
              "C:\\" + inXml + "\\MurroTolvane.dll");
    const Element* failure = suite.Child("testcase", 0)->Child("failure");
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->attributes.at("message"), inXml);
    EXPECT_EQ(failure->text, inXml + "\n" + inXml);
    EXPECT_EQ(suite.Child("testcase", 1)->Child("system-out")->text,
              "WARN: " + inXml + "\n" + inXml);
    EXPECT_EQ(suite.Child("testcase", 3)->Child("skipped")->attributes.at("message"), inXml);
    EXPECT_EQ(suite.Child("system-out")->text, inXml + ": \"" + inXml + "\"\n");

    // The text report: every check line still one line in its place.
    const std::vector<std::string> lines = Lines(FormatReport(run, results));
    // The text report must stay valid UTF-8 with no C0 control or DEL on any line. Exactly the
    // four check lines may match the build-log pattern; the heading, summary and blocks must not.
    int checkLines = 0;
    for (const std::string& line : lines) {
        EXPECT_TRUE(DecodeUtf8(line)) << line;
        for (char c : line) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
        }
        checkLines += IsCheckLine(line);
    }
    // The cleaned name is longer than 22 columns, so a single space separates it from the reason.
    EXPECT_EQ(lines.at(2), "FAIL  " + cleaned + " " + cleaned);
    EXPECT_EQ(checkLines, 4);
}

// A fault of the checker is no FAIL of the driver; a WARN stays visible to
// a build server that shows only failures; the driver's facts go along.
TEST(FormatJUnit, KeepsCheckerErrorsWarningsAndTheDriversFacts) {
    RunSummary run;
    run.checker = "DrvCheck 1.0.0 (64-bit)";
    run.dllPath = "C:\\d\\MurroTolvane.dll";
    run.details = {"218 131 bytes, SHA-256 ab"};
    run.properties = {{"sha256", "ab"}};
    CheckResult broken = Check("strings", Verdict::Fail, "DrvCheck itself failed: bad_alloc");
    broken.checkerError = true;
    const std::vector<CheckResult> results = {
        Check("load", Verdict::Pass, "loaded"),
        Check("floating-point", Verdict::Warn, "PelvarReBegin left the x87"),
        broken,
    };
    const std::string xml = FormatJUnit(run, results);
    // The checker's own failure counts under errors and leaves failures at 0, with no failure
    // element at all.
    EXPECT_NE(xml.find("errors=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("failures=\"0\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error message=\"DrvCheck itself failed: bad_alloc\" type=\"DrvCheck\"/>"),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<property name=\"verdict\" value=\"WARN\" reason=\"PelvarReBegin left the "
                       "x87\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<property name=\"sha256\" value=\"ab\"/>"), std::string::npos) << xml;
    // 3 takes the place of the 0 the other results would give, since the only FAIL here is the
    // checker's own.
    EXPECT_EQ(ExitCodeFor(results), 3);
    // Details follow the heading, each indented two spaces, before the blank line.
    EXPECT_EQ(FormatReportHead(run),
              "DrvCheck 1.0.0 (64-bit) checking C:\\d\\MurroTolvane.dll\n  218 131 bytes, SHA-256 "
              "ab\n\n");
    const std::string text = FormatReport(run, results);
    EXPECT_NE(text.find("; DrvCheck itself failed in 1 check"), std::string::npos) << text;
}

} // namespace
