#pragma once
// PelvarLogin's two arguments as the automation strings it takes: the login
// settings' values (helpers/LoginSettings.h), read at each use.
#include "driver/WideString.h"

struct LoginStrings {
    WideString first;
    WideString second;
};

// Throws Error when an override is not one decimal digit.
LoginStrings MakeLoginStrings();
