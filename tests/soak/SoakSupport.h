#pragma once
// Shared by the soak and fault-survival tests: the console's window opened
// in-process, a program-wide import hook, and the process's resource counts.
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/Unit1.h"

namespace soak {

// Points every slot of this program's import table that holds original at
// replacement, and back on destruction. The console is linked into the test
// program, so this sees each call the console makes; the driver DLLs have
// their own import tables and are not affected.
class ImportHook {
public:
    ImportHook(void* original, void* replacement);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;
    int Slots() const { return slots_; }

private:
    void* original_;
    void* replacement_;
    int slots_;
};

// The address an import of name from module resolves to.
void* ExportAddress(const wchar_t* module, const char* name);

// What a leak would grow. Wine answers GetGuiResources with 0 and
// GetProcessHandleCount with 0, so handles are counted in the system's handle
// list and the windows of this thread stand beside the USER objects. Private
// bytes are the committed private pages of the address space as the system
// maps them. Wine keeps GDI objects outside that address space view, in
// memory only the process's page file figure shows; under the 32-bit
// emulator that figure is the emulator's, its code cache included.
struct Resources {
    DWORD handles = 0;
    DWORD gdiObjects = 0;
    DWORD userObjects = 0;
    DWORD windows = 0; // of this thread, children included
    SIZE_T privateBytes = 0;
    SIZE_T pagefileBytes = 0;
    std::size_t heapBlocks = 0; // busy blocks in every heap of the process
    std::size_t heapBytes = 0;
};
Resources Measure();
std::string Describe(const Resources& r);

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::wstring Folder() const { return path_.wstring() + L"\\"; }

private:
    std::filesystem::path path_;
};

// The console's window on the driver in folder, hidden, errors collected.
class Console {
public:
    explicit Console(const std::wstring& folder);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    TForm1& Form() { return *form_; }
    void Click(void (TForm1::*handler)()) { form_->RunHandler(handler); }
    // Closes the window as the user does (FormClose runs) and destroys the
    // form; the queue is emptied of what the window left behind.
    void Close();
    bool Open() const { return form_ != nullptr; }

    std::vector<std::string> errors;

private:
    std::unique_ptr<TForm1> form_;
};

std::string Text(HWND window);
void SetEnv(const wchar_t* name, const std::wstring& value);
void ClearEnv(const wchar_t* name);

} // namespace soak
