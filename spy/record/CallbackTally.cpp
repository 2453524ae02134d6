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
    // In place: an amount is a few units and mostly as long as the last,
    // where assign would go through the general replace and a call to copy.
    if (thread.last.size() != kept.size()) {
        thread.last.resize(kept.size());
    }
    char16_t* const last = thread.last.data();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        last[i] = kept[i];
    }
    thread.lastT = sample.t;
    ++thread.count;
    thread.totalHostUs += sample.hostUs;
    if (sample.hostUs > thread.maxHostUs) {
        thread.maxHostUs = sample.hostUs;
    }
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

void ReleaseTally::TakeLineInto(LineBuffer& line, std::int64_t now) {
    if (count_ == 0) {
        return;
    }
    line.Add("{\"ev\":\"released\",\"t\":").Add(now).Add(",\"count\":").AddUnsigned(count_);
    line.Add(",\"ptrs\":[");
    for (std::size_t i = 0; i < listedCount_; ++i) {
        line.Add(i > 0 ? std::string_view(",\"") : std::string_view("\""))
            .AddHex(listed_[i], digits_)
            .Add("\"");
    }
    line.Add("]}\r\n");
    count_ = 0;
    listedCount_ = 0;
}

std::string ReleaseTally::TakeLine(std::int64_t now) {
    LineBuffer line;
    TakeLineInto(line, now);
    return std::string(line.View());
}
