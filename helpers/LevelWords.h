#pragma once
// The words the console lists the money levels by (Fel, Tom, Låg, Hög, Full,
// OK), in the system's code page, as the console shows them and the checker
// reads the report the console's way.
#include "helpers/MoneyListing.h"

LevelWords CodePageLevelWords();
