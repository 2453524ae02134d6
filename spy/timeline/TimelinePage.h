#pragma once
// Portable: no Windows header may be included here.
// The technician's page of a trace: one HTML file with its style and
// pictures inline (SVG) and nothing fetched from anywhere, so that it opens
// from a mail's attachment in any browser without a network. At the top the
// report's rows as `DrvSpy report` prints them, below the timeline. No
// script at all: a hover shows an element's SVG title, and the page forbids
// scripts by its own content policy besides escaping every text of the trace.
#include <string>
#include <string_view>
#include <vector>

#include "contract/Report.h"
#include "spy/report/Checks.h"
#include "spy/report/Trace.h"

// The page's first line names it, so that DrvSpy replaces only its own pages.
inline constexpr std::string_view kTimelinePageMark = "<!-- DrvSpy timeline page -->";

// tool: "DrvSpy 1.0.0 (64-bit)"; path: the trace as the user named it;
// rows: CheckTrace's rows for the same life.
std::string MakeTimelinePage(const Trace& trace, const std::vector<CheckResult>& rows,
                             const std::string& tool, const std::string& path,
                             const TraceLife& life = {});

// Whether a file's first bytes are those of a page MakeTimelinePage wrote.
bool IsTimelinePage(std::string_view head);

// The plot's width in pixels and the columns a lane is summed up in beyond
// its calls' count: two pixels each.
inline constexpr int kPlotWidth = 1040;
inline constexpr std::size_t kTimelineColumns = kPlotWidth / 2;

// The colours the page draws with, for a test that looks at the picture.
inline constexpr const char* kDriverColour = "#e31a1c";
inline constexpr const char* kPosProgramColour = "#0d3bd9";
inline constexpr const char* kProcessColour = "#111111";
// An export's bar colour (one of a fixed table; an unknown name its own grey).
const char* ExportColour(std::string_view fn);
