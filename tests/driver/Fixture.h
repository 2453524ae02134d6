#pragma once
// Fixture DLLs for the driver tests, named by their build path on the host.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "driver/Guard.h"

// Wine maps the host's root to drive Z:.
inline std::wstring FixturePath(const std::string& hostPath) {
    std::wstring path = L"Z:";
    for (char c : hostPath) {
        path += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return path;
}

class Library {
public:
    explicit Library(const char* hostPath) : module_(LoadDriverLibrary(FixturePath(hostPath))) {
        if (!module_) {
            throw std::runtime_error(std::string("cannot load ") + hostPath);
        }
    }
    ~Library() { UnloadDriverLibrary(module_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    HMODULE Get() const { return module_; }
    template <class Fn> Fn Find(const char* name) const {
        auto address = reinterpret_cast<void*>(GetProcAddress(module_, name));
        if (!address) {
            throw std::runtime_error(std::string("no export ") + name);
        }
        return reinterpret_cast<Fn>(address);
    }

private:
    HMODULE module_;
};

struct FloatingPointControl {
    unsigned short x87;
    unsigned int mxcsr;
};

inline FloatingPointControl CurrentFloatingPoint() {
    FloatingPointControl state{};
    asm volatile("fnstcw %0" : "=m"(state.x87));
    asm volatile("stmxcsr %0" : "=m"(state.mxcsr));
    // The low six bits of MXCSR are sticky status flags, not control.
    state.mxcsr &= 0xFFC0;
    return state;
}
