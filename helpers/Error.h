#pragma once
// Portable: no Windows header may be included here.
#include <stdexcept>
#include <string>

// A failure that abandons the current handler and reaches the error box.
// The message is shown as it stands (after the full-stop rule of ErrorText.h).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidOperationMessage = "Invalid floating point operation";
inline constexpr const char* kOverflowMessage = "Floating point overflow";
