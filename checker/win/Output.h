#pragma once
// DrvCheck writes as every console program of ours does.
#include "helpers/ConsoleOutput.h"
