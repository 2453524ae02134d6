// The XML reader must refuse what an XML parser refuses, or the JUnit test
// above it proves nothing.
#include <gtest/gtest.h>

#include <string>

#include "XmlCheck.h"

namespace {

struct XmlCase {
    const char* name;
    std::string document;
    bool wellFormed;
};

// Each ill-formed case breaks a single rule of XML 1.0 or UTF-8, so a refusal in that case can
// only come from that rule.
TEST(XmlCheck, RefusesWhatXml10Refuses) {
    // The report uses everything the reader must accept in one document: an XML declaration, both
    // quote styles, predefined and numeric character references, CDATA, a comment, a self-closed
    // element and a multi-byte UTF-8 attribute value.
    const std::string good =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<testsuites><testsuite name=\"a &amp; &#x3C;b&gt;\">"
        "<testcase name='load'><failure message=\"&quot;x&quot;\">"
        "t&#233;xt <![CDATA[<raw & text>]]></failure></testcase>"
        "<!-- note --><testcase name=\"\xCE\xA9\"/></testsuite></testsuites>\n";
    const std::vector<XmlCase> cases = {
        {"a well-formed report", good, true},
        {"an element never closed", "<a><b></b>", false},
        {"an element closed by another", "<a><b></a></b>", false},
        {"a bare ampersand in text", "<a>x & y</a>", false},
        {"an unknown entity", "<a>&nbsp;</a>", false},
        {"'<' in an attribute", "<a b=\"<\"/>", false},
        {"an attribute given twice", "<a b=\"1\" b=\"2\"/>", false},
        {"U+0001 as it is", std::string("<a>\x01</a>"), false},
        {"U+001B as a reference", "<a>&#27;</a>", false},
        {"U+FFFE as it is", "<a>\xEF\xBF\xBE</a>", false},
        {"an encoded surrogate", "<a>\xED\xA0\x80</a>", false},
        {"an overlong form", "<a>\xC0\xBC</a>", false},
        {"a stray continuation byte", "<a>\x80</a>", false},
        {"two root elements", "<a/><b/>", false},
        {"\"]]>\" in text", "<a>]]></a>", false},
        {"\"--\" in a comment", "<a><!-- a -- b --></a>", false},
    };
    for (const XmlCase& c : cases) {
        const XmlDocument xml = ReadXml(c.document);
        // The reader's error is streamed with the case name, so a wrong verdict shows which rule
        // was at stake and why the reader refused.
        EXPECT_EQ(xml.root.has_value(), c.wellFormed) << c.name << ": " << xml.error;
    }

    // Acceptance alone is not enough: the decoded values are checked too. "a &amp; &#x3C;b&gt;"
    // must come back as "a & <b>".
    const XmlDocument xml = ReadXml(good);
    ASSERT_TRUE(xml.root) << xml.error;
    const XmlElement& suite = *xml.root->Children("testsuite").at(0);
    EXPECT_EQ(*suite.Attribute("name"), "a & <b>");
    const XmlElement& failure = *suite.Children("testcase").at(0)->Children("failure").at(0);
    EXPECT_EQ(*failure.Attribute("message"), "\"x\"");
    // &#233; decodes to code point 0xE9, which is written as the UTF-8 bytes C3 A9. The CDATA
    // section is kept verbatim and the comment adds no text.
    EXPECT_EQ(failure.text, "t\xC3\xA9xt <raw & text>");
    EXPECT_EQ(*suite.Children("testcase").at(1)->Attribute("name"), "\xCE\xA9");
}

} // namespace
