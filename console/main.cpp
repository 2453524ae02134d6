// Program entry: COM first, then the one window, then the event loop.
#include <windows.h>
#include <commctrl.h>

#include "console/Unit1.h"
#include "helpers/ComApartment.h"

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
