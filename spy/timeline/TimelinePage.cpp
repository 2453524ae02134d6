/*
 * Renders a trace and its check rows into one self-contained HTML page: facts about the trace, the
 * verdict counts and summary, one table row per check, the trace's notes, then an inline SVG
 * timeline and a legend. MakeTimelinePage builds the Timeline once with MakeTimeline and hands it
 * to the Page class. Page's Svg method appends each band (axis, lanes, callbacks, library life,
 * marks) to one output string in drawing order, so later bands paint over earlier ones. Every text
 * taken from the trace goes through HtmlEscaped before it enters the markup. IsTimelinePage
 * recognises a page by the doctype line followed by kTimelinePageMark, which MakeTimelinePage
 * writes first.
 */
#include "spy/timeline/TimelinePage.h"

#include <algorithm>
#include <cstdio>

#include "spy/timeline/Escape.h"
#include "spy/timeline/Timeline.h"

namespace {

// The plot area starts at x = kLeft; every band's texts at x = 6 sit in this margin.
constexpr int kLeft = 150; // the lanes' names
constexpr int kRight = 16;
// Total SVG width: 150 + 1040 + 16 = 1206 pixels.
constexpr int kWidth = kLeft + kPlotWidth + kRight;
// Time labels sit 8 pixels above this line, at y = 26; the plot frame and the tick lines start
// here.
constexpr int kAxisTop = 34; // under the time labels
// Heights of the bands stacked under the axis, in order: library life, marks, one per lane, then
// callbacks. Svg sums them for the picture's height.
constexpr int kLifeHeight = 20;
constexpr int kMarkHeight = 28;
constexpr int kLaneHeight = 30;
constexpr int kCallbackHeight = 70;

// Pairs an export's function name with the bar colour ExportColour returns for it.
struct ExportColourEntry {
    const char* fn;
    const char* colour;
};
// Light, so that the marks in their strong colours stand out over them.
constexpr ExportColourEntry kExportColours[] = {
    {"GetCallBack", "#9e9ac8"},
    {"PelvarLogin", "#74c476"},
    {"PelvarLogout", "#c7e9c0"},
    {"PelvarReBegin", "#fdae6b"},
    {"PelvarFinishPayment", "#6baed6"},
    {"PelvarFinishChange", "#c6dbef"},
    {"PelvarGetOverallStatus", "#e7ba52"},
    {"PelvarGetMoneyStatus", "#d6616b"},
    {"PelvarFree", "#969696"},
};
// Fallback grey for a function name not in kExportColours.
constexpr const char* kUnknownExport = "#cccccc";
// Stroke colours of the callbacks band's rate line and amount steps, also used for their legend
// swatches.
constexpr const char* kRateColour = "#238b45";
constexpr const char* kAmountColour = "#8c510a";

std::string Px(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out = text;
    if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) {
        out.resize(out.size() - 2);
    }
    return out;
}

// Maps a mark's side to its fill colour; a value outside the enum falls back to the process
// colour.
const char* SideColour(Side side) {
    switch (side) {
    case Side::Driver:
        return kDriverColour;
    case Side::PosProgram:
        return kPosProgramColour;
    case Side::Process:
        return kProcessColour;
    }
    return kProcessColour;
}

// CSS class of a table row, matching the tr.pass, warn, fail, skip and notseen rules in kStyle; a
// value outside the enum gets "skip".
const char* VerdictClass(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass:
        return "pass";
    case Verdict::Warn:
        return "warn";
    case Verdict::Fail:
        return "fail";
    case Verdict::Skip:
        return "skip";
    case Verdict::NotSeen:
        return "notseen";
    }
    return "skip";
}

// The page's only styling; the content policy set in MakeTimelinePage allows inline styles and
// fetches nothing.
const char* kStyle =
    R"(body{font:14px/1.4 system-ui,sans-serif;margin:16px 20px;color:#222;background:#fff}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:18px 0 6px}
.facts{color:#555;margin:0 0 10px}.facts span{margin-right:14px}
.summary{font-weight:600;margin:8px 0}
table.rows{border-collapse:collapse;width:100%;max-width:1260px}
table.rows td{border-top:1px solid #ddd;padding:3px 8px;vertical-align:top}
td.verdict{font-weight:700;width:70px;white-space:nowrap}td.check{width:130px;white-space:nowrap;font-family:monospace}
tr.fail td.verdict{color:#b00}tr.warn td.verdict{color:#a60}tr.pass td.verdict{color:#070}
tr.skip td.verdict,tr.notseen td.verdict{color:#777}
details pre{font-size:12px;background:#f6f6f6;padding:6px;overflow-x:auto;white-space:pre-wrap}
ul.notes{margin:4px 0 0}svg{display:block;border:1px solid #ddd;background:#fff}
svg text{font:12px system-ui,sans-serif;fill:#333}svg .lane{font-family:monospace}
svg .count{font-size:10px;fill:#666}
.legend span{display:inline-block;margin:4px 14px 0 0;white-space:nowrap}
.legend i{display:inline-block;width:12px;height:12px;margin-right:4px;vertical-align:-1px}
)";

// "1.5 s", "3 min", "2 h" for a span of microseconds.
std::string Span(long long us) {
    char text[48];
    // Thresholds pick the unit: integer microseconds below 1000 us, milliseconds below 1 s,
    // seconds below 120 s, minutes below 7200 s, else hours. %.3g keeps three significant digits,
    // so 1500000 us gives "1.5 s" and 150000000 us gives "2.5 min".
    if (us < 1000) {
        return std::to_string(us) + " us";
    }
    if (us < 1000000) {
        std::snprintf(text, sizeof text, "%.3g ms", us / 1e3);
    } else if (us < 120000000) {
        std::snprintf(text, sizeof text, "%.3g s", us / 1e6);
    } else if (us < 7200000000LL) {
        std::snprintf(text, sizeof text, "%.3g min", us / 6e7);
    } else {
        std::snprintf(text, sizeof text, "%.3g h", us / 3.6e9);
    }
    return text;
}

// Holds references to the trace and timeline, which must outlive it, and gathers markup in out_,
// which Svg moves out as its result.
class Page {
public:
    Page(const Trace& trace, const Timeline& timeline) : trace_(trace), tl_(timeline) {}

    // Maps a time in microseconds to an x by its share of begin..end, clamped to 0..1 so outside
    // times stick to the plot's edges; an empty span counts as 1 us to avoid dividing by zero.
    // With begin 0, end 2000 and t 500 the share is 0.25 and x = 150 + 260 = 410.
    double X(long long t) const {
        const double share = static_cast<double>(t - tl_.begin) /
                             static_cast<double>(std::max<long long>(tl_.end - tl_.begin, 1));
        return kLeft + std::clamp(share, 0.0, 1.0) * kPlotWidth;
    }
    // Left x of a column; with 520 columns each is 2 pixels wide, so column 10 starts at 170.
    double ColumnX(std::size_t column) const {
        return kLeft + static_cast<double>(column) * kPlotWidth / static_cast<double>(tl_.columns);
    }

    std::string Svg() {
        // Bands stack top down with a 10 pixel bottom margin; with 3 lanes the height is 34 + 20 +
        // 28 + 90 + 70 + 10 = 252.
        const int lanesTop = kAxisTop + kLifeHeight + kMarkHeight;
        const int callbacksTop = lanesTop + static_cast<int>(tl_.lanes.size()) * kLaneHeight;
        const int height = callbacksTop + kCallbackHeight + 10;
        out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
                "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                std::to_string(kWidth) + " " + std::to_string(height) + "\">\n";
        // Frame, grid and lanes come first; the life and mark lines run down across lanes and
        // callbacks, so they are drawn last to sit on top.
        Axis(height);
        LanesAt(lanesTop);
        CallbacksAt(callbacksTop);
        LifeAt(kAxisTop, height);
        MarksAt(kAxisTop + kLifeHeight, callbacksTop);
        out_ += "</svg>\n";
        return std::move(out_);
    }

private:
    // extra must begin with a space when given, since it is pasted straight after the y
    // attribute's closing quote.
    void Text(double x, double y, const std::string& text, const char* extra = "") {
        out_ += "<text x=\"" + Px(x) + "\" y=\"" + Px(y) + "\"" + extra + ">" + HtmlEscaped(text) +
                "</text>";
    }

    // Ticks at a round step, about a hundred pixels apart.
    void Axis(int height) {
        // Ascending tick steps in microseconds; the last is also the fallback when even it would
        // be spaced under 100 pixels.
        static const long long kSteps[] = {
            1000,       2000,        5000,        10000,       20000,      50000,      100000,
            200000,     500000,      1000000,     2000000,     5000000,    10000000,   30000000,
            60000000,   120000000,   300000000,   600000000,   900000000,  1800000000, 3600000000,
            7200000000, 10800000000, 21600000000, 43200000000, 86400000000};
        const long long span = std::max<long long>(tl_.end - tl_.begin, 1);
        long long step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
        // Picks the smallest step whose spacing, step * 1040 / span, reaches 100 pixels. For a 60
        // s span (6e7 us), 5000000 gives about 87 pixels and 10000000 about 173, so ticks come
        // every 10 s.
        for (const long long s : kSteps) {
            if (static_cast<double>(s) * kPlotWidth / static_cast<double>(span) >= 100) {
                step = s;
                break;
            }
        }
        out_ += "<g class=\"axis\">";
        out_ += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kAxisTop) +
                "\" width=\"" + std::to_string(kPlotWidth) + "\" height=\"" +
                std::to_string(height - kAxisTop - 10) +
                "\" fill=\"none\" stroke=\"#bbb\" shape-rendering=\"crispEdges\"/>";
        // Starts at begin rounded down to a multiple of step, so ticks land on round values, and
        // skips a tick that falls before begin.
        for (long long t = (tl_.begin / step) * step; t <= tl_.end; t += step) {
            if (t < tl_.begin) {
                continue;
            }
            const double x = X(t);
            out_ += "<line x1=\"" + Px(x) + "\" y1=\"" + std::to_string(kAxisTop) + "\" x2=\"" +
                    Px(x) + "\" y2=\"" + std::to_string(height - 10) +
                    "\" stroke=\"#eee\" shape-rendering=\"crispEdges\"/>";
            // Prefers the header's wall-clock text for t; when WallClock returns empty, t itself
            // is shown as "+" and its Span.
            std::string label = WallClock(trace_.header, t);
            if (label.empty()) {
                label = "+" + Span(t);
            } else {
                // The trailing " UTC" goes, since the axis states UTC once at the top right; for
                // steps of a second or more the last dot and the three characters after it are
                // erased too.
                if (label.size() > 4 && label.compare(label.size() - 4, 4, " UTC") == 0) {
                    label.resize(label.size() - 4);
                }
                const std::size_t dot = label.rfind('.');
                if (step >= 1000000 && dot != std::string::npos) {
                    label.erase(dot, 4);
                }
            }
            // Ticks within 90 pixels of the plot's right edge keep their line but get no label.
            if (x < kLeft + kPlotWidth - 90) { // room for the label before the edge
                Text(x + 2, kAxisTop - 8, label);
            }
        }
        // Right-aligned at the plot's edge on the top line, e.g. "UTC, 1.5 s in all" for a 1500000
        // us span.
        std::string right = "UTC, " + Span(span) + " in all";
        Text(kLeft - 4, kAxisTop - 8, "time", " text-anchor=\"end\"");
        Text(kLeft + kPlotWidth, 14, right, " text-anchor=\"end\"");
        out_ += "</g>\n";
    }

    // One band per lane, rows alternately shaded, with the lane's name and call count in the
    // margin and one rect per bar coloured by its function.
    void LanesAt(int top) {
        for (std::size_t l = 0; l < tl_.lanes.size(); ++l) {
            const Lane& lane = tl_.lanes[l];
            const int y = top + static_cast<int>(l) * kLaneHeight;
            out_ += "<g class=\"lane\"><rect x=\"0\" y=\"" + std::to_string(y) + "\" width=\"" +
                    std::to_string(kWidth) + "\" height=\"" + std::to_string(kLaneHeight) +
                    "\" fill=\"" + (l % 2 == 0 ? "#f7f7f7" : "#ffffff") +
                    "\" shape-rendering=\"crispEdges\"/>";
            Text(6, y + 13, lane.name, " class=\"lane\"");
            Text(6, y + 26,
                 Grouped(static_cast<long long>(lane.calls)) +
                     (lane.calls == 1 ? " call" : " calls"),
                 " class=\"count\"");
            for (const LaneBar& bar : lane.bars) {
                // A bar is at least one pixel wide so a short call stays visible, and unaggregated
                // bars are 20 pixels tall.
                double x = X(bar.start);
                double width = std::max(X(bar.end) - x, 1.0);
                double height = kLaneHeight - 10;
                // Aggregated lanes snap a bar to its start's column and widen it to at least a
                // column; height grows from 6 to 20 pixels with busyUs over the column's duration,
                // clamped to 0..1. With a 520 ms span over 520 columns each column is 1000 us, so
                // busyUs 500 gives 6 + 0.5 * 14 = 13 pixels.
                if (lane.aggregated) {
                    // A column's share of busy time sets its height.
                    x = ColumnX(tl_.ColumnOf(bar.start));
                    width = std::max(width, static_cast<double>(kPlotWidth) /
                                                static_cast<double>(tl_.columns));
                    const double column =
                        static_cast<double>(tl_.end - tl_.begin) / static_cast<double>(tl_.columns);
                    const double busy = std::clamp(
                        static_cast<double>(bar.busyUs) / std::max(column, 1.0), 0.0, 1.0);
                    height = 6 + busy * (kLaneHeight - 16);
                }
                // Bottom-aligned: barTop plus height is y + 25 for every bar.
                const double barTop = y + kLaneHeight - 5 - height;
                out_ += "<rect x=\"" + Px(x) + "\" y=\"" + Px(barTop) + "\" width=\"" + Px(width) +
                        "\" height=\"" + Px(height) + "\" fill=\"" + ExportColour(bar.fn) +
                        "\" shape-rendering=\"crispEdges\"><title>" + HtmlEscaped(bar.title) +
                        "</title></rect>";
            }
            out_ += "</g>\n";
        }
    }

    // The callbacks per second as a line, and the deposited amount they
    // announced as steps, each scaled to its own top.
    void CallbacksAt(int top) {
        out_ += "<g class=\"callbacks\"><rect x=\"0\" y=\"" + std::to_string(top) + "\" width=\"" +
                std::to_string(kWidth) + "\" height=\"" + std::to_string(kCallbackHeight) +
                "\" fill=\"#f2f8f2\" shape-rendering=\"crispEdges\"/>";
        Text(6, top + 18, "driver's callbacks");
        Text(6, top + 34, Grouped(tl_.callbackCount) + " in all");
        // Duration of one column in microseconds; a column's rate is spread * 1e6 over it, floored
        // at 1 us, giving callbacks per second.
        const double columnUs =
            static_cast<double>(tl_.end - tl_.begin) / static_cast<double>(tl_.columns);
        // A first pass finds the largest rate and amount so each curve scales to its own top.
        double maxRate = 0, maxAmount = 0;
        for (const CallbackColumn& c : tl_.callbacks) {
            maxRate = std::max(maxRate, c.spread * 1e6 / std::max(columnUs, 1.0));
            maxAmount = std::max(maxAmount, c.amount);
        }
        if (!tl_.callbacks.empty()) {
            // base is the baseline 6 pixels above the band's bottom, room the 54 pixels a curve
            // may rise, half half a column's width so points sit at column centres.
            const double base = top + kCallbackHeight - 6;
            const double room = kCallbackHeight - 16;
            const double half =
                static_cast<double>(kPlotWidth) / static_cast<double>(tl_.columns) / 2;
            std::string rate, amount;
            // SIZE_MAX means no column has been drawn yet; lastAmountY makes the amount a step
            // line that rises or falls vertically at each column's left edge.
            std::size_t previous = SIZE_MAX;
            double lastAmountY = base;
            for (const CallbackColumn& c : tl_.callbacks) {
                const double x = ColumnX(c.column) + half;
                // Before the first column, and across any run of empty columns, the rate line
                // drops to base. After column 3 then column 7, the points added are column 4's
                // centre and column 7's left edge, both at base.
                if (previous == SIZE_MAX || c.column > previous + 1) {
                    // No callbacks in between: the rate falls to nothing.
                    const double from =
                        previous == SIZE_MAX ? x - half : ColumnX(previous + 1) + half;
                    rate += Px(from) + "," + Px(base) + " ";
                    if (previous != SIZE_MAX) {
                        rate += Px(x - half) + "," + Px(base) + " ";
                    }
                }
                const double r = c.spread * 1e6 / std::max(columnUs, 1.0);
                // maxRate is floored at 1e-9 so all-zero rates draw along base instead of dividing
                // by zero.
                rate += Px(x) + "," + Px(base - room * r / std::max(maxRate, 1e-9)) + " ";
                // Without a positive amount the amount string stays empty and its polyline is not
                // drawn.
                if (maxAmount > 0) {
                    const double y = base - room * c.amount / maxAmount;
                    amount += Px(x - half) + "," + Px(lastAmountY) + " " + Px(x - half) + "," +
                              Px(y) + " " + Px(x + half) + "," + Px(y) + " ";
                    lastAmountY = y;
                }
                previous = c.column;
            }
            // Ends the rate line at base on the last column's right edge.
            rate += Px(ColumnX(previous) + 2 * half) + "," + Px(base);
            out_ += "<polyline points=\"" + rate + "\" fill=\"none\" stroke=\"" + kRateColour +
                    "\" stroke-width=\"1.5\"/>";
            if (!amount.empty()) {
                out_ += "<polyline points=\"" + amount + "\" fill=\"none\" stroke=\"" +
                        kAmountColour + "\" stroke-width=\"1.5\" stroke-dasharray=\"4 2\"/>";
            }
            // Px formats the peak rate, so it shows with at most one decimal.
            Text(6, top + 50, "up to " + Px(maxRate) + " per second");
            const CallbackColumn& last = tl_.callbacks.back();
            // The last column's last text, when present, sits just above its amount level and no
            // further right than 90 pixels short of the plot's edge.
            if (!last.last.empty()) {
                Text(std::min(ColumnX(last.column) + 4, double(kLeft + kPlotWidth - 90)),
                     base - room * last.amount / std::max(maxAmount, 1e-9) - 4, last.last);
            }
            // What a hover over a column says: its count and the amount.
            for (const CallbackColumn& c : tl_.callbacks) {
                // Transparent full-height rects per column carry the title; the written count is
                // added only when positive, the amount only when the column has a last text.
                out_ +=
                    "<rect x=\"" + Px(ColumnX(c.column)) + "\" y=\"" + std::to_string(top) +
                    "\" width=\"" + Px(2 * half) + "\" height=\"" +
                    std::to_string(kCallbackHeight) + "\" fill=\"transparent\"><title>" +
                    HtmlEscaped(
                        Px(c.spread * 1e6 / std::max(columnUs, 1.0)) + " callbacks per second" +
                        (c.count > 0 ? ", " + Grouped(c.count) + " written here" : std::string()) +
                        (c.last.empty() ? std::string()
                                        : ", the deposited amount up to " + c.last)) +
                    "</title></rect>";
            }
        } else {
            Text(kLeft + 8, top + 38, "none in the trace");
        }
        out_ += "</g>\n";
    }

    // Each life mark gets a dashed line from the life row to the bottom margin and a 6 pixel
    // transparent rect as a wider hover target, grouped under the mark's title.
    void LifeAt(int top, int height) {
        out_ += "<g class=\"life\">";
        Text(6, top + 14, "library");
        double lastLabel = -1e9;
        for (const LifeMark& mark : tl_.life) {
            const double x = X(mark.t);
            out_ += "<g><title>" + HtmlEscaped(mark.title) + "</title><line x1=\"" + Px(x) +
                    "\" y1=\"" + std::to_string(top) + "\" x2=\"" + Px(x) + "\" y2=\"" +
                    std::to_string(height - 10) + "\" stroke=\"#555\" stroke-dasharray=\"3 3\"/>";
            // A label is written only at least 70 pixels past the last labelled mark, so crowded
            // marks keep their lines but share one label; lastLabel starts far left so the first
            // mark always gets one.
            if (x - lastLabel > 70) {
                // Near the right edge the label goes to the line's left.
                const bool edge = x > kLeft + kPlotWidth - 80;
                Text(edge ? x - 3 : x + 3, top + 14, mark.label,
                     edge ? " text-anchor=\"end\"" : "");
                lastLabel = x;
            }
            out_ += "<rect x=\"" + Px(x - 3) + "\" y=\"" + std::to_string(top) +
                    "\" width=\"6\" height=\"" + std::to_string(kLifeHeight) +
                    "\" fill=\"transparent\"/></g>";
        }
        out_ += "</g>\n";
    }

    // A triangle for the driver, a diamond for the POS program, a square
    // for the process: told apart without their colour too.
    void MarksAt(int top, int bottom) {
        out_ += "<g class=\"marks\">";
        Text(6, top + 18, "faults, findings");
        // Each mark's shape is centred 13 pixels below the row's top with a faint line of its
        // colour down to bottom; failures are opaque, others drawn at 0.55.
        for (const Mark& mark : tl_.marks) {
            const double x = X(mark.t);
            const double y = top + 13;
            const char* colour = SideColour(mark.side);
            std::string shape;
            const std::string opacity = mark.fail ? "1" : "0.55";
            if (mark.side == Side::Driver) {
                shape = "<polygon points=\"" + Px(x - 7) + "," + Px(y - 8) + " " + Px(x + 7) + "," +
                        Px(y - 8) + " " + Px(x) + "," + Px(y + 8) + "\"";
            } else if (mark.side == Side::PosProgram) {
                shape = "<polygon points=\"" + Px(x) + "," + Px(y - 9) + " " + Px(x + 8) + "," +
                        Px(y) + " " + Px(x) + "," + Px(y + 9) + " " + Px(x - 8) + "," + Px(y) +
                        "\"";
            } else {
                shape = "<rect x=\"" + Px(x - 6) + "\" y=\"" + Px(y - 6) +
                        "\" width=\"12\" height=\"12\"";
            }
            // The title adds how many more marks this one stands for, e.g. count 3 gives "(and 2
            // more here)".
            out_ += "<g><title>" +
                    HtmlEscaped(std::string(SideWord(mark.side)) + ": " + mark.title +
                                (mark.count > 1
                                     ? " (and " + Grouped(static_cast<long long>(mark.count - 1)) +
                                           " more here)"
                                     : std::string())) +
                    "</title><line x1=\"" + Px(x) + "\" y1=\"" + Px(y + 8) + "\" x2=\"" + Px(x) +
                    "\" y2=\"" + std::to_string(bottom) + "\" stroke=\"" + colour +
                    "\" stroke-opacity=\"0.35\"/>" + shape + " fill=\"" + colour +
                    "\" fill-opacity=\"" + opacity + "\"/></g>";
        }
        out_ += "</g>\n";
    }

    // References, not copies: the Trace and Timeline passed in must stay alive while the Page
    // draws.
    const Trace& trace_;
    const Timeline& tl_;
    std::string out_;
};

// Tallies the rows by verdict for the summary's opening words; "not seen" appears only when some
// row has it, and only "warning" turns singular for one.
std::string Counts(const std::vector<CheckResult>& rows) {
    int pass = 0, warn = 0, fail = 0, skip = 0, notSeen = 0;
    for (const CheckResult& row : rows) {
        switch (row.verdict) {
        case Verdict::Pass:
            ++pass;
            break;
        case Verdict::Warn:
            ++warn;
            break;
        case Verdict::Fail:
            ++fail;
            break;
        case Verdict::Skip:
            ++skip;
            break;
        case Verdict::NotSeen:
            ++notSeen;
            break;
        }
    }
    std::string text = std::to_string(pass) + " passed, " + std::to_string(warn) +
                       (warn == 1 ? " warning, " : " warnings, ") + std::to_string(fail) +
                       " failed, " + std::to_string(skip) + " skipped";
    if (notSeen > 0) {
        text += ", " + std::to_string(notSeen) + " not seen";
    }
    return text;
}

} // namespace

// Linear search of the fixed table by exact, case-sensitive name.
const char* ExportColour(std::string_view fn) {
    for (const ExportColourEntry& entry : kExportColours) {
        if (fn == entry.fn) {
            return entry.colour;
        }
    }
    return kUnknownExport;
}

bool IsTimelinePage(std::string_view head) {
    // The first line is the doctype; the mark follows on the second.
    const std::size_t line = head.find('\n');
    // Needs a newline, an exact first line with no carriage return before it, and the mark at the
    // start of the second line; a head that ends early yields a shorter substr and so no match.
    return line != std::string_view::npos && head.substr(0, line) == "<!DOCTYPE html>" &&
           head.substr(line + 1, kTimelinePageMark.size()) == kTimelinePageMark;
}

std::string MakeTimelinePage(const Trace& trace, const std::vector<CheckResult>& rows,
                             const std::string& tool, const std::string& path,
                             const TraceLife& life) {
    // Built once with kTimelineColumns columns and shared by the heading text and the picture.
    const Timeline timeline = MakeTimeline(trace, rows, kTimelineColumns);
    const TraceHeader& header = trace.header;
    std::string page = "<!DOCTYPE html>\n";
    // The mark goes right after the doctype line, the exact layout IsTimelinePage checks.
    page += kTimelinePageMark;
    page += "\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
            // Nothing from anywhere and no script, whatever a text got past.
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'\">\n<title>";
    page += HtmlEscaped("DrvSpy: " + header.program + " " + header.start);
    page += "</title>\n<style>";
    page += kStyle;
    page += "</style></head>\n<body>\n<h1>";
    page += HtmlEscaped("DrvSpy report: " + header.program);
    page += "</h1>\n<p class=\"facts\">";
    // Appends a bold name and its value as one span of the facts line, both escaped.
    const auto fact = [&page](const std::string& name, const std::string& value) {
        page += "<span><b>" + HtmlEscaped(name) + "</b> " + HtmlEscaped(value) + "</span>";
    };
    fact("trace", path);
    fact("pid", std::to_string(header.pid) + ", " + std::to_string(header.bits) + "-bit");
    fact("started", header.start);
    // The state fact appears only for a life still running; the vendor fact only when the trace
    // names the vendor's driver, with its file version when known.
    if (life.running) {
        fact("state", "still running");
    }
    fact("system", header.system + ", decimal separator '" + std::string(1, header.decimal) + "'");
    if (trace.vendor) {
        fact("vendor's driver",
             trace.vendor->path + (trace.vendor->fileVersion.empty()
                                       ? std::string()
                                       : ", file version " + trace.vendor->fileVersion));
    }
    fact("by", tool);
    page += "</p>\n<p class=\"summary\">";
    page += HtmlEscaped(Counts(rows) + ": " + TraceSummary(trace, rows, life));
    page += "</p>\n<table class=\"rows\">\n";
    // One table row per check in the given order; observed lines are folded under a details
    // element only for failures and warnings that have some.
    for (const CheckResult& row : rows) {
        page += std::string("<tr class=\"") + VerdictClass(row.verdict) +
                "\"><td class=\"verdict\">" + VerdictWord(row.verdict) +
                "</td><td class=\"check\">" + HtmlEscaped(row.name) + "</td><td>" +
                HtmlEscaped(row.reason);
        if (!row.observed.empty() &&
            (row.verdict == Verdict::Fail || row.verdict == Verdict::Warn)) {
            page += "<details><summary>observed</summary><pre>";
            for (const std::string& line : row.observed) {
                page += HtmlEscaped(line) + "\n";
            }
            page += "</pre></details>";
        }
        page += "</td></tr>\n";
    }
    page += "</table>\n";
    const std::vector<std::string> notes = TraceNotes(trace);
    if (!notes.empty()) {
        page += "<ul class=\"notes\">";
        for (const std::string& note : notes) {
            page += "<li>" + HtmlEscaped(note) + "</li>";
        }
        page += "</ul>\n";
    }
    // Total calls and lanes, plus the aggregation note with one column's duration when any lane is
    // aggregated, e.g. "per 1 ms" for a 520 ms span over 520 columns.
    page += "<h2>Timeline</h2>\n<p class=\"facts\">" +
            HtmlEscaped(Grouped(static_cast<long long>(timeline.calls)) + " calls on " +
                        std::to_string(timeline.lanes.size()) + " lanes") +
            (std::any_of(timeline.lanes.begin(), timeline.lanes.end(),
                         [](const Lane& lane) { return lane.aggregated; })
                 ? HtmlEscaped("; a lane with more calls than pixels shows per " +
                               Span((timeline.end - timeline.begin) /
                                    static_cast<long long>(timeline.columns)) +
                               " how busy it was (the height) and the longest call (the colour)")
                 : std::string()) +
            ". Hover over a bar or a mark for its details.</p>\n";
    // A temporary Page draws the SVG; its references last only for this statement.
    page += Page(trace, timeline).Svg();
    page += "<div class=\"legend\">";
    const auto swatch = [&page](const char* colour, const std::string& what) {
        page += std::string("<span><i style=\"background:") + colour + "\"></i>" +
                HtmlEscaped(what) + "</span>";
    };
    // Fixed swatches first, then after a break one per export name the timeline lists, coloured as
    // their bars.
    swatch(kDriverColour, "the driver at fault (triangle)");
    swatch(kPosProgramColour, "the POS program at fault (diamond)");
    swatch(kProcessColour, "the process (square)");
    swatch(kRateColour, "callbacks per second");
    swatch(kAmountColour, "deposited amount (dashed)");
    page += "<br>";
    for (const std::string& fn : timeline.exports) {
        swatch(ExportColour(fn), fn);
    }
    // Life marks the timeline left out are only counted here, not drawn.
    if (timeline.lifeLeftOut > 0) {
        page += "<span>" +
                HtmlEscaped(Grouped(static_cast<long long>(timeline.lifeLeftOut)) +
                            " more marks of the library's life are not drawn") +
                "</span>";
    }
    page += "</div>\n</body></html>\n";
    return page;
}
