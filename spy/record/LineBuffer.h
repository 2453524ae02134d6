#pragma once
// Portable: no Windows header may be included here.
// Trace lines formed in place, for the lines every call of the host writes:
// they cost no allocation unless they outgrow the buffer (a long text of the
// driver's), and their pieces are copied here rather than by calls into the
// runtime, which are dear for a few bytes. The text is the same as
// JsonLine's for the same members.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// "0x" and lowercase hex at least digits wide, "0x0" for 0 (as the trace
// writes a null pointer), into at least kHexText characters; returns how
// many it wrote.
inline constexpr std::size_t kHexText = 2 + 16;
std::size_t HexText(std::uint64_t value, int digits, char* into);

class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // A literal: its length known here, so the copy is a few moves.
    template <std::size_t N> LineBuffer& Add(const char (&literal)[N]) {
        if (spill_.empty() && size_ + (N - 1) <= sizeof buffer_) {
            std::memcpy(buffer_ + size_, literal, N - 1);
            size_ += N - 1;
            return *this;
        }
        return Add(std::string_view(literal, N - 1));
    }
    LineBuffer& Add(std::string_view text);
    LineBuffer& Add(std::int64_t value);
    LineBuffer& AddUnsigned(std::uint64_t value);
    // As HexText writes it.
    LineBuffer& AddHex(std::uint64_t value, int digits);
    // The body of a JSON string, as AppendJsonEscaped makes it.
    LineBuffer& AddEscaped(std::u16string_view units, std::size_t maxUnits);

    std::string_view View() const {
        return spill_.empty() ? std::string_view(buffer_, size_) : std::string_view(spill_);
    }
    std::size_t Size() const { return View().size(); }

private:
    // Room for n more characters in the buffer, or null once the line must
    // spill (then the caller appends to spill_ instead).
    char* Room(std::size_t n) {
        if (spill_.empty() && size_ + n <= sizeof buffer_) {
            char* at = buffer_ + size_;
            size_ += n;
            return at;
        }
        return nullptr;
    }

    char buffer_[512];
    std::size_t size_ = 0;
    std::string spill_;
};
