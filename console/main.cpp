// Program entry: COM first, then the one window, then the event loop.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "console/Unit1.h"

namespace {

// The UI thread is a single-threaded apartment before the window exists and
// before the driver is loaded.
class ComApartment {
public:
    ComApartment() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~ComApartment() {
        if (initialised_) {
            CoUninitialize();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool initialised_;
};

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    ComApartment com;
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    TForm1 form;
    Form1 = &form;
    form.Create(instance, showCommand);
    const int exitCode = RunMessageLoop();
    Form1 = nullptr;
    return exitCode;
}
