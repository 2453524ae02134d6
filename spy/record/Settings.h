#pragma once
// Portable: no Windows header may be included here.
// DrvSpy.ini beside the stand-in: "traces=DIR" names the traces folder.
#include <string>
#include <string_view>

// The value of the first traces= line (key in any case, blanks around key and
// value ignored, lines starting with ; or # and [sections] skipped); empty
// when there is none.
std::u16string TracesSetting(std::u16string_view iniText);
