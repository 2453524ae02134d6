/*
 * Keeps the call trace in bounded rings and turns rows into text. Recording threads push each row
 * into the recorder's pending ring under a short lock. The single taker swaps that ring with its
 * own, then moves the rows into its view ring outside the lock, oldest first, carrying the drop
 * count along. A full ring overwrites its oldest row and counts it. The text side builds the seven
 * cells, the tab-separated export, amount forms and quoted UTF-16 arguments.
 */
#include "helpers/Trace.h"

#include <algorithm>
#include <cstdio>
#include <utility>

// ---------------------------------------------------------------------------
// TraceRing

TraceRing::TraceRing(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

// Below capacity the row is appended; once full it overwrites the oldest at head_, which then
// moves on. With capacity 3 after A, B, C, pushing D gives rows D, B, C, head_ 1 and one dropped,
// and B is now the oldest.
void TraceRing::Push(TraceRow row) {
    if (rows_.size() < capacity_) {
        // Grown by doubling, but never past the capacity: a full ring holds
        // exactly its rows.
        if (rows_.size() == rows_.capacity()) {
            // For a capacity of 100000 the reserves go 16, 32, ... 65536, then 100000 rather than
            // 131072.
            rows_.reserve(std::min(capacity_, std::max<std::size_t>(16, rows_.size() * 2)));
        }
        rows_.push_back(std::move(row));
        return;
    }
    rows_[head_] = std::move(row);
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    ++dropped_;
}

// Index counts from head_ and wraps: with head_ 1 and capacity 3, index 2 gives slot 0. Until the
// ring is full head_ stays 0, so index is the slot; it must be below Size().
TraceRow& TraceRing::operator[](std::size_t index) {
    const std::size_t at = head_ + index;
    return rows_[at >= capacity_ ? at - capacity_ : at];
}

void TraceRing::Clear() {
    rows_.clear();
    head_ = 0;
    dropped_ = 0;
}

void TraceRing::Swap(TraceRing& other) noexcept {
    rows_.swap(other.rows_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(dropped_, other.dropped_);
}

// ---------------------------------------------------------------------------
// TraceRecorder

TraceRecorder::TraceRecorder(std::size_t capacity) : pending_(capacity), taken_(capacity) {}

void TraceRecorder::Record(TraceRow row) {
    std::lock_guard<ShortLock> guard(lock_);
    pending_.Push(std::move(row));
}

void TraceRecorder::TakeInto(TraceRing& view) {
    {
        std::lock_guard<ShortLock> guard(lock_);
        // The swap leaves pending_ as the previous take's cleared ring, so recorders carry on into
        // empty storage while the rows here are moved without the lock.
        pending_.Swap(taken_);
    }
    // The count is added before the rows; if view is smaller, its own Push counts any further
    // drops.
    view.AddDropped(taken_.Dropped());
    for (std::size_t i = 0; i < taken_.Size(); ++i) {
        view.Push(std::move(taken_[i]));
    }
    // Row storage stays for the next swap; the strings moved out are gone.
    taken_.Clear();
}

void TraceRecorder::Clear() {
    // The rows are freed after the lock is let go.
    TraceRing old(taken_.Capacity());
    // old is declared before the guard, so it is destroyed after the lock is released; its
    // capacity equals pending_'s because both start equal and swaps only exchange them.
    std::lock_guard<ShortLock> guard(lock_);
    pending_.Swap(old);
}

// ---------------------------------------------------------------------------
// Text

namespace {

// Writes one code point as one to four UTF-8 bytes by range; U+00E5 becomes C3 A5.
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

// Upper-case hex, four digits in the basic plane, eight beyond: U+1F600 becomes \U0001F600.
void AppendEscape(std::string& out, char32_t c) {
    char text[16];
    if (c < 0x10000) {
        std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(c));
    } else {
        std::snprintf(text, sizeof text, "\\U%08X", static_cast<unsigned>(c));
    }
    out += text;
}

// 1234567 ns rounds to 1235 microseconds and reads "1,235" with a comma; the magnitude is taken in
// unsigned arithmetic so the lowest int64 negates without overflow.
std::string Milliseconds(std::int64_t ns, char decimalSeparator) {
    const bool negative = ns < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    // Three decimals, rounded half up on the microseconds.
    const std::uint64_t micros = (magnitude + 500) / 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%03u", static_cast<unsigned>(micros % 1000));
    return (negative ? "-" : "") + std::to_string(micros / 1000) + decimalSeparator + fraction;
}

} // namespace

const std::array<const char*, kTraceColumns>& TraceColumnTitles() {
    static const std::array<const char*, kTraceColumns> titles = {
        "Tid (ms)", "Tråd", "Typ", "Export", "Argument", "Resultat", "Varaktighet (ms)"};
    return titles;
}

const char* TraceKindName(TraceKind kind) {
    switch (kind) {
    case TraceKind::Load:
        return "load";
    case TraceKind::LookUp:
        return "lookup";
    case TraceKind::Call:
        return "call";
    case TraceKind::Fault:
        return "fault";
    case TraceKind::Discarded:
        return "discarded";
    case TraceKind::Unload:
        return "unload";
    case TraceKind::Callback:
        return "callback";
    }
    return "?";
}

std::array<std::string, kTraceColumns> TraceCells(const TraceRow& row, char decimalSeparator) {
    std::string thread = std::to_string(row.thread);
    if (row.foreignThread) {
        thread += " (not UI)";
    }
    // An untimed row, with a negative duration, gets an empty cell instead of a number.
    return {Milliseconds(row.timeNs, decimalSeparator),
            std::move(thread),
            TraceKindName(row.kind),
            row.exportName,
            row.arguments,
            row.result,
            row.durationNs < 0 ? std::string() : Milliseconds(row.durationNs, decimalSeparator)};
}

namespace {

// Only tab and line breaks are rewritten, so each row stays one line with exactly seven columns.
void AppendTsvCell(std::string& out, std::string_view cell) {
    for (char c : cell) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
}

} // namespace

std::string TraceTsvHeader() {
    std::string out;
    for (std::size_t i = 0; i < kTraceColumns; ++i) {
        out += i ? "\t" : "";
        out += TraceColumnTitles()[i];
    }
    return out + "\r\n";
}

void AppendTraceTsvLine(std::string& out, const TraceRow& row, char decimalSeparator) {
    const auto cells = TraceCells(row, decimalSeparator);
    for (std::size_t i = 0; i < kTraceColumns; ++i) {
        if (i) {
            out += '\t';
        }
        AppendTsvCell(out, cells[i]);
    }
    out += "\r\n";
}

// The sign is written apart from the digits because the quotient loses it for small values: -5
// reads "-5 (-0,0005)".
std::string TraceAmount(std::int64_t amount, char decimalSeparator) {
    const bool negative = amount < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%04u", static_cast<unsigned>(magnitude % 10000));
    return std::to_string(amount) + " (" + (negative ? "-" : "") +
           std::to_string(magnitude / 10000) + decimalSeparator + fraction + ")";
}

// Walks code units, joining surrogate pairs into one code point. With limit 3 on "ab" plus a pair,
// the pair would end at 4, so the output is "ab"... (4).
std::string TraceQuoted(std::u16string_view text, TraceShownFn shown, std::size_t limit) {
    std::string out = "\"";
    out.reserve(std::min(text.size(), limit) + 16);
    bool cut = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
                          text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        // A pair is shown whole or not at all.
        if (i + (pair ? 2 : 1) > limit) {
            cut = true;
            break;
        }
        if (pair) {
            // D83D DE00 combines to 0x10000 + 0x3D * 1024 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            AppendEscape(out, c);
            continue;
        }
        switch (c) {
        case 0:
            out += "\\0";
            continue;
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\n':
            out += "\\n";
            continue;
        default:
            break;
        }
        // C0 controls, DEL and C1 controls are always escaped; shown is asked only from 0x80 up,
        // so printable ASCII is always written as it is.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || (c >= 0x80 && shown && !shown(c))) {
            AppendEscape(out, c);
        } else {
            AppendUtf8(out, c);
        }
    }
    return out + (cut ? "\"... (" : "\" (") + std::to_string(text.size()) + ")";
}

std::string TraceMasked(std::size_t length) {
    return "\"" + std::string(length, '*') + "\" (" + std::to_string(length) + ")";
}
