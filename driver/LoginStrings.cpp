#include "driver/LoginStrings.h"

#include "helpers/Ansi.h"
#include "helpers/LoginSettings.h"

LoginStrings MakeLoginStrings() {
    // In this order: a bad first override is named before the second.
    WideString first(AnsiToWide(FirstLoginArgument()));
    WideString second(AnsiToWide(SecondLoginArgument()));
    return {std::move(first), std::move(second)};
}
