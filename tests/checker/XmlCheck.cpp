// Portable: no Windows header may be included here.
#include "XmlCheck.h"

#include <string>

namespace {

struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// Decodes the one UTF-8 sequence that starts at pos, which must be less than text.size(). It
// returns nullopt for a stray continuation byte, a truncated or overlong sequence, a surrogate, or
// a value above 0x10FFFF. Example: E2 82 AC starts with value 2, then becomes 0x82, then 0x20AC,
// with length 3.
std::optional<Decoded> DecodeUtf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return Decoded{lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    // C0 and C1 are left out because they could only encode values below 0x80, which are always
    // overlong.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        return std::nullopt; // a continuation byte, C0/C1 or F5..FF
    }
    // Checking the length before reading the continuation bytes keeps byte(i) inside text.
    if (pos + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // smallest rejects overlong three- and four-byte forms; for example, E0 80 80 decodes to 0,
    // which is below 0x800. F4 90 80 80 decodes to 0x110000 and fails the upper bound.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{value, length};
}

// XML 1.0's Char production.
bool IsXmlChar(char32_t c) {
    // Excludes the surrogates, FFFE, FFFF and every control below 0x20 except tab, LF and CR.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Inverse of DecodeUtf8 for values up to 0x10FFFF. Example: 0x20AC gives E0|0x2, 80|0x02 and
// 80|0x2C, which is E2 82 AC. The only caller passes values that have already passed IsXmlChar.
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

// Any byte of 0x80 or above counts, so the bytes of every multibyte character are accepted in
// names without checking which code points XML allows there.
bool IsNameStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Recursive descent over a document already known to be valid UTF-8 made of
// XML characters only.
class Reader {
public:
    // doc_ is a view, so the document must outlive the Reader.
    explicit Reader(std::string_view document) : doc_(document) {}

    // root is moved into the result only on success; otherwise only the first recorded error is
    // returned.
    XmlDocument Read() {
        XmlDocument result;
        XmlElement root;
        if (ReadDocument(root)) {
            result.root = std::move(root);
        } else {
            result.error = error_;
        }
        return result;
    }

private:
    // The root element is at depth 0, and a depth above 256 fails. This bounds the recursion of
    // ReadElement.
    static constexpr int kMaxDepth = 256;

    // Keeps only the first message, with the byte position at that moment. It returns false so
    // callers can write "return X || Fail(...)".
    bool Fail(const std::string& what) {
        if (error_.empty()) {
            error_ = what + " at byte " + std::to_string(pos_);
        }
        return false;
    }
    bool AtEnd() const { return pos_ >= doc_.size(); }
    // substr clamps at the end of the document, so near the end a shorter view is compared and the
    // result is false.
    bool StartsWith(std::string_view s) const { return doc_.substr(pos_, s.size()) == s; }
    bool Skip(std::string_view s) {
        if (!StartsWith(s)) {
            return false;
        }
        pos_ += s.size();
        return true;
    }
    // Returns whether any blank was consumed; ReadElement uses this to require a blank before each
    // attribute.
    bool SkipSpace() {
        const std::size_t start = pos_;
        while (!AtEnd() && IsSpace(doc_[pos_])) {
            ++pos_;
        }
        return pos_ > start;
    }

    // Steps in order: an optional BOM, then an optional XML declaration, then comments and PIs,
    // then a rejected DOCTYPE, then exactly one root, then more comments and PIs, then the end of
    // input.
    bool ReadDocument(XmlElement& root) {
        Skip("\xEF\xBB\xBF");
        // The declaration is read like any processing instruction, so its version and encoding are
        // not checked.
        if (StartsWith("<?xml") && !ReadProcessingInstruction()) {
            return false;
        }
        if (!ReadMisc()) {
            return false;
        }
        if (StartsWith("<!DOCTYPE")) {
            return Fail("a document type declaration");
        }
        if (!StartsWith("<")) {
            return Fail("no root element");
        }
        if (!ReadElement(root, 0) || !ReadMisc()) {
            return false;
        }
        return AtEnd() || Fail("content after the root element");
    }

    // Comments, processing instructions and blanks outside the root.
    bool ReadMisc() {
        for (;;) {
            SkipSpace();
            if (StartsWith("<!--")) {
                if (!ReadComment()) {
                    return false;
                }
            } else if (StartsWith("<?")) {
                if (!ReadProcessingInstruction()) {
                    return false;
                }
            } else {
                return true;
            }
        }
    }

    // Called at "<!--". The first "--" after the opening must begin "-->". For example, "<!-- a --
    // b -->" fails at the first "--".
    bool ReadComment() {
        pos_ += 4;
        const std::size_t end = doc_.find("--", pos_);
        if (end == std::string_view::npos) {
            return Fail("an unclosed comment");
        }
        pos_ = end;
        return Skip("-->") || Fail("\"--\" inside a comment");
    }

    // Called at "<?". The target must be a name. Everything up to the first "?>" is skipped
    // without being checked.
    bool ReadProcessingInstruction() {
        pos_ += 2;
        std::string target;
        if (!ReadName(target)) {
            return false;
        }
        const std::size_t end = doc_.find("?>", pos_);
        if (end == std::string_view::npos) {
            return Fail("an unclosed processing instruction");
        }
        pos_ = end + 2;
        return true;
    }

    bool ReadName(std::string& name) {
        if (AtEnd() || !IsNameStart(doc_[pos_])) {
            return Fail("a missing name");
        }
        const std::size_t start = pos_;
        while (!AtEnd() && IsNameChar(doc_[pos_])) {
            ++pos_;
        }
        name = std::string(doc_.substr(start, pos_ - start));
        return true;
    }

    // At '&': one entity or character reference, decoded into out.
    bool ReadReference(std::string& out) {
        ++pos_;
        if (Skip("#")) {
            const bool hex = Skip("x");
            char32_t value = 0;
            std::size_t digits = 0;
            for (; !AtEnd() && doc_[pos_] != ';'; ++pos_, ++digits) {
                const char c = doc_[pos_];
                int digit = -1;
                if (c >= '0' && c <= '9') {
                    digit = c - '0';
                } else if (hex && c >= 'a' && c <= 'f') {
                    digit = c - 'a' + 10;
                } else if (hex && c >= 'A' && c <= 'F') {
                    digit = c - 'A' + 10;
                }
                // Refusing a ninth digit keeps value within 32 bits: eight hex digits reach at
                // most 0xFFFFFFFF.
                if (digit < 0 || digits >= 8) {
                    return Fail("a malformed character reference");
                }
                value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
            }
            // digits == 0 catches "&#;" and "&#x;". The Skip fails when input ends before the ';'.
            if (digits == 0 || !Skip(";")) {
                return Fail("a malformed character reference");
            }
            if (!IsXmlChar(value)) {
                return Fail("a reference to a character XML forbids");
            }
            AppendUtf8(out, value);
            return true;
        }
        // No DTD is read, so any other named entity is an error.
        static constexpr std::pair<std::string_view, char> kEntities[] = {
            {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
        for (const auto& [entity, c] : kEntities) {
            if (Skip(entity)) {
                out += c;
                return true;
            }
        }
        return Fail("a bare '&' or an unknown entity");
    }

    // Appends the decoded value to value. Blanks such as tab and newline are copied unchanged,
    // with no normalization.
    bool ReadAttributeValue(std::string& value) {
        if (AtEnd() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) {
            return Fail("an unquoted attribute value");
        }
        const char quote = doc_[pos_++];
        for (;;) {
            if (AtEnd()) {
                return Fail("an unclosed attribute value");
            }
            const char c = doc_[pos_];
            if (c == quote) {
                ++pos_;
                return true;
            }
            if (c == '<') {
                return Fail("'<' in an attribute value");
            }
            if (c == '&') {
                if (!ReadReference(value)) {
                    return false;
                }
            } else {
                value += c;
                ++pos_;
            }
        }
    }

    // Called at the '<' of a start tag. The attributes are parsed first, then the content up to
    // the matching end tag; "/>" returns with no content.
    bool ReadElement(XmlElement& element, int depth) {
        if (depth > kMaxDepth) {
            return Fail("elements nested too deep");
        }
        ++pos_;
        if (!ReadName(element.name)) {
            return false;
        }
        for (;;) {
            const bool spaced = SkipSpace();
            if (Skip("/>")) {
                return true;
            }
            if (Skip(">")) {
                break;
            }
            // For example, <a b="1"c="2"> fails here.
            if (!spaced) {
                return Fail("no blank before an attribute");
            }
            std::string name, value;
            if (!ReadName(name)) {
                return false;
            }
            SkipSpace();
            if (!Skip("=")) {
                return Fail("an attribute without '='");
            }
            SkipSpace();
            if (!ReadAttributeValue(value)) {
                return false;
            }
            // Duplicates are found by a linear search through the attributes already stored.
            if (element.Attribute(name)) {
                return Fail("attribute " + name + " given twice");
            }
            element.attributes.emplace_back(std::move(name), std::move(value));
        }
        // Order matters: "</" is tested before "<!--", CDATA and "<?", and the plain "<" branch
        // comes last, so it only sees start tags.
        for (;;) {
            if (AtEnd()) {
                return Fail("<" + element.name + "> never closed");
            }
            if (Skip("</")) {
                std::string name;
                if (!ReadName(name)) {
                    return false;
                }
                if (name != element.name) {
                    return Fail("</" + name + "> closes <" + element.name + ">");
                }
                // Blanks are allowed between the end tag's name and '>'.
                SkipSpace();
                return Skip(">") || Fail("a malformed end tag");
            }
            if (StartsWith("<!--")) {
                if (!ReadComment()) {
                    return false;
                }
            } else if (Skip("<![CDATA[")) {
                const std::size_t end = doc_.find("]]>", pos_);
                if (end == std::string_view::npos) {
                    return Fail("an unclosed CDATA section");
                }
                // CDATA is copied raw, without decoding references. All direct text pieces are
                // concatenated into one string, so their position relative to the children is
                // lost.
                element.text += doc_.substr(pos_, end - pos_);
                pos_ = end + 3;
            } else if (StartsWith("<?")) {
                if (!ReadProcessingInstruction()) {
                    return false;
                }
            } else if (StartsWith("<")) {
                // The reference to back() is used only during the recursive call, which changes
                // only the child and never this vector.
                element.children.emplace_back();
                if (!ReadElement(element.children.back(), depth + 1)) {
                    return false;
                }
            } else if (StartsWith("&")) {
                if (!ReadReference(element.text)) {
                    return false;
                }
            } else if (StartsWith("]]>")) {
                return Fail("\"]]>\" in character data");
            } else {
                // Copies one byte at a time, so multibyte characters arrive byte by byte.
                element.text += doc_[pos_++];
            }
        }
    }

    std::string_view doc_;
    // Byte offset of the next unread byte; it is also used in error messages.
    std::size_t pos_ = 0;
    // Empty until the first Fail.
    std::string error_;
};

} // namespace

// Returns the first attribute with that name, or nullptr if there is none. The pointer stays valid
// only while attributes is unchanged.
const std::string* XmlElement::Attribute(std::string_view attributeName) const {
    for (const auto& [name, value] : attributes) {
        if (name == attributeName) {
            return &value;
        }
    }
    return nullptr;
}

// Returns pointers to the matching direct children, in document order; the result is empty if none
// match.
std::vector<const XmlElement*> XmlElement::Children(std::string_view childName) const {
    std::vector<const XmlElement*> found;
    for (const XmlElement& child : children) {
        if (child.name == childName) {
            found.push_back(&child);
        }
    }
    return found;
}

// Returns the offset of the first sequence that does not decode, or nullopt when all of them
// decode, which includes empty text.
std::optional<std::size_t> FirstInvalidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::optional<Decoded> decoded = DecodeUtf8(text, pos);
        if (!decoded) {
            return pos;
        }
        pos += decoded->length;
    }
    return std::nullopt;
}

// Three passes: a UTF-8 check, then an XML character check, then the parse. This gives Reader the
// precondition stated above it.
XmlDocument ReadXml(std::string_view document) {
    if (const std::optional<std::size_t> bad = FirstInvalidUtf8(document)) {
        return {std::nullopt, "invalid UTF-8 at byte " + std::to_string(*bad)};
    }
    for (std::size_t pos = 0; pos < document.size();) {
        // The first pass showed that each position reached here decodes, so the optional is always
        // set.
        const Decoded decoded = *DecodeUtf8(document, pos);
        if (!IsXmlChar(decoded.codePoint)) {
            return {std::nullopt, "a character XML forbids at byte " + std::to_string(pos)};
        }
        pos += decoded.length;
    }
    return Reader(document).Read();
}
