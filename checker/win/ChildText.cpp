/*
 * Converts driver text through PrintableDriverText, and code-page text through UTF-16 to UTF-8.
 */
#include "checker/win/ChildText.h"

#include "contract/DriverText.h"
#include "helpers/Ansi.h"

namespace child {

std::string Utf8(std::u16string_view text, std::size_t units) {
    return PrintableDriverText(text, units);
}

std::string AnsiToUtf8(std::string_view text) {
    return WideToUtf8(AnsiToWide(text));
}

} // namespace child
