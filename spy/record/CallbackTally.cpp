#include "spy/record/CallbackTally.h"

#include "spy/record/JsonLine.h"
#include "spy/record/TraceValues.h"

CallbackTally::Thread& CallbackTally::For(std::uint32_t tid) {
    for (Thread& thread : threads_) {
        if (thread.tid == tid) {
            return thread;
        }
    }
    threads_.emplace_back().tid = tid;
    return threads_.back();
}

void CallbackTally::Add(const CallbackSample& sample) {
    Thread& thread = For(sample.tid);
    // Only the first and the latest texts are kept, cut where the line cuts
    // them, so a flood of long texts costs one bounded copy each.
    const std::u16string_view kept = sample.text.substr(0, kTextLimit + 1);
    if (thread.count == 0) {
        thread.first.assign(kept);
        thread.firstT = sample.t;
    }
    thread.last.assign(kept);
    thread.lastT = sample.t;
    ++thread.count;
    AddHostTime(sample.tid, sample.hostUs);
    thread.afterFree += sample.afterFree ? 1 : 0;
    thread.improper += sample.improper ? 1 : 0;
}

void CallbackTally::AddHostTime(std::uint32_t tid, std::int64_t hostUs) {
    Thread& thread = For(tid);
    thread.totalHostUs += hostUs;
    if (hostUs > thread.maxHostUs) {
        thread.maxHostUs = hostUs;
    }
}

void CallbackTally::AddReleased(std::uint32_t tid) {
    ++For(tid).released;
}

std::string CallbackTally::TakeLines(std::int64_t now) {
    std::string lines;
    for (const Thread& thread : threads_) {
        // The text kept is one unit longer than the limit so that the line
        // still says it was cut, though not by how much beyond it.
        JsonLine line("callbacks");
        line.Number("t", now).Unsigned("tid", thread.tid).Unsigned("count", thread.count);
        if (thread.count > 0) {
            line.Text("first", thread.first).Text("last", thread.last);
            line.Number("firstT", thread.firstT).Number("lastT", thread.lastT);
        }
        line.Number("maxHostUs", thread.maxHostUs).Number("totalHostUs", thread.totalHostUs);
        line.Unsigned("afterFree", thread.afterFree).Unsigned("improper", thread.improper);
        line.Unsigned("released", thread.released);
        lines += line.Finish();
    }
    threads_.clear();
    return lines;
}

void ReleaseTally::Add(std::uint64_t pointer, int pointerDigits) {
    ++count_;
    digits_ = pointerDigits;
    if (listedCount_ < kListed) {
        listed_[listedCount_++] = pointer;
    }
}

void ReleaseTally::MoveInto(ReleaseTally& into) {
    into.count_ = count_;
    into.listedCount_ = listedCount_;
    into.digits_ = digits_;
    for (std::size_t i = 0; i < listedCount_; ++i) {
        into.listed_[i] = listed_[i];
    }
    count_ = 0;
    listedCount_ = 0;
}

template <class Put> void ReleaseTally::Form(std::int64_t now, Put&& put) const {
    static const char kDigits[] = "0123456789abcdef";
    put("{\"ev\":\"released\",\"t\":");
    put(std::to_string(now));
    put(",\"count\":");
    put(std::to_string(count_));
    put(",\"ptrs\":[");
    for (std::size_t i = 0; i < listedCount_; ++i) {
        char text[24];
        std::size_t n = 0;
        text[n++] = i > 0 ? ',' : '"';
        if (i > 0) {
            text[n++] = '"';
        }
        text[n++] = '0';
        text[n++] = 'x';
        const std::uint64_t value = listed_[i];
        int digits = 1;
        while (digits < 16 && (value >> (4 * digits)) != 0) {
            ++digits;
        }
        for (int pad = value != 0 ? digits_ - digits : 0; pad > 0; --pad) {
            text[n++] = '0';
        }
        for (int d = digits - 1; d >= 0; --d) {
            text[n++] = kDigits[(value >> (4 * d)) & 0xF];
        }
        text[n++] = '"';
        put(std::string_view(text, n));
    }
    put("]}\r\n");
}

std::string ReleaseTally::TakeLine(std::int64_t now) {
    if (count_ == 0) {
        return {};
    }
    std::string line;
    line.reserve(96 + listedCount_ * (digits_ + 6));
    Form(now, [&](std::string_view part) { line += part; });
    count_ = 0;
    listedCount_ = 0;
    return line;
}

std::size_t ReleaseTally::TakeLine(std::int64_t now, char* into, std::size_t room) {
    if (count_ == 0) {
        return 0;
    }
    // Formed from the host's call with every status query's release: the
    // caller's buffer spares the allocation.
    std::size_t size = 0;
    bool fits = true;
    Form(now, [&](std::string_view part) {
        if (fits && size + part.size() <= room) {
            for (char c : part) {
                into[size++] = c;
            }
        } else {
            fits = false;
        }
    });
    if (!fits) {
        return 0;
    }
    count_ = 0;
    listedCount_ = 0;
    return size;
}
