#pragma once
// Portable: no Windows header may be included here.
// A strict reader of the JUnit files DrvCheck writes: the document must be
// valid UTF-8, hold no character that XML 1.0 forbids (raw or as a character
// reference) and be well-formed. What it reads is kept as a small tree, so a
// test can compare it with the report on stdout.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes; // values decoded
    std::vector<XmlElement> children;
    std::string text; // character data of this element alone, decoded

    const std::string* Attribute(std::string_view attributeName) const;
    // Direct children with this name.
    std::vector<const XmlElement*> Children(std::string_view childName) const;
};

struct XmlDocument {
    std::optional<XmlElement> root; // none when the document was refused
    std::string error;              // why, with the byte offset
};

XmlDocument ReadXml(std::string_view document);

// Valid UTF-8: no stray or missing continuation bytes, no overlong forms, no
// encoded surrogates, nothing beyond U+10FFFF. Offset of the first fault.
std::optional<std::size_t> FirstInvalidUtf8(std::string_view text);
