#pragma once
// Portable: no Windows header may be included here.
// What DrvSpy's commands judge before they change a file: whether the
// stand-in can take the vendor's driver's place, whether a file may be
// overwritten by a report, whether a path is on the network.
#include <string>
#include <string_view>
#include <vector>

#include "contract/PeExports.h"

// Why a POS program built against the vendor's exports would not get the
// same functions from the stand-in's, one sentence each; empty when it
// would. A name the vendor lacks and the stand-in has is no obstacle: the
// stand-in records the call it cannot pass on.
std::vector<std::string> ExportMismatches(const std::vector<PeExport>& vendor,
                                          const std::vector<PeExport>& standIn);

// Whether a file's first bytes are those of a JUnit report (its first
// element <testsuites> or <testsuite>), which a new report may replace.
bool IsJunitReport(std::string_view head);

// Whether path names a network share by its form (\\server\share or
// \\?\UNC\server\share), not a local drive or a device.
bool IsUncPath(std::wstring_view path);
