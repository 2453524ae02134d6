/*
 * Supplies the in-process plumbing the soak and fault tests share. ImportHook swaps one function
 * address in the test program's own import table and puts it back on destruction. Measure takes a
 * snapshot of handles, GUI objects, windows, committed private memory, page-file use and busy heap
 * blocks, and Describe prints it as one line. TempFolder makes a numbered folder per process under
 * the temp path and removes it afterwards. Console owns a hidden TForm1 on a driver folder,
 * publishes it through the global Form1 and appends each error the form reports to errors.
 */
#include "SoakSupport.h"

#include <psapi.h>

#include "helpers/u_Helpers.h"

namespace soak {

namespace {

// Walks the import descriptors of the main executable and, in each module's bound import slots
// (FirstThunk), replaces each slot whose address equals from with to. It returns the number of
// slots changed, so 0 means nothing in this program's import table held from.
int Repoint(void* from, void* to) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int slots = 0;
    // The descriptor list ends at an entry whose Name is 0, and each slot list ends at a slot
    // whose Function is 0.
    for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name != 0; ++module) {
        for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
             slot->u1.Function != 0; ++slot) {
            if (reinterpret_cast<void*>(slot->u1.Function) != from) {
                continue;
            }
            DWORD protection = 0;
            // Import slots may sit in read-only pages, so the page is made writable for this one
            // write and its previous protection is put back.
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE,
                           &protection);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(to);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            ++slots;
        }
    }
    return slots;
}

// SystemExtendedHandleInformation: every open handle of the system.
struct HandleEntry {
    // Field order and widths must match what the system writes, or the stride between entries and
    // the process field read below would be wrong.
    PVOID object;
    ULONG_PTR process;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTrace;
    USHORT objectType;
    ULONG attributes;
    ULONG reserved;
};
// A count followed by that many entries; entries[1] is only the start of a tail indexed up to
// count.
struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
constexpr ULONG kSystemExtendedHandleInformation = 64;
// The status the query returns when the buffer is too small, which the loop below answers by
// growing it.
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// Counts this process's handles by listing every handle in the system and keeping those whose
// process id is ours. The buffer starts at 1 MiB and doubles (2, 4 MiB…) while the query reports a
// length mismatch. Any other failure returns 0, which reads as no handles.
DWORD HandleCount() {
    using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    static const auto query =
        reinterpret_cast<QueryFn>(ExportAddress(L"ntdll.dll", "NtQuerySystemInformation"));
    std::vector<unsigned char> buffer(1 << 20);
    ULONG length = 0;
    LONG status;
    while ((status = query(kSystemExtendedHandleInformation, buffer.data(),
                           static_cast<ULONG>(buffer.size()), &length)) == kInfoLengthMismatch) {
        buffer.resize(buffer.size() * 2);
    }
    if (status != 0) {
        return 0;
    }
    const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
    DWORD count = 0;
    for (ULONG_PTR i = 0; i < list->count; ++i) {
        // The comparison adds 1 for each of our entries and 0 otherwise.
        count += list->entries[i].process == GetCurrentProcessId();
    }
    return count;
}

// Adds one for this window, then does the same for the windows EnumChildWindows reports under it.
// Returning TRUE keeps the enumeration going.
BOOL CALLBACK CountWindow(HWND window, LPARAM count) {
    ++*reinterpret_cast<DWORD*>(count);
    EnumChildWindows(window, &CountWindow, count);
    return TRUE;
}

} // namespace

// Repoints at construction and keeps the slot count, so a test can assert that the hook reached at
// least one call site.
ImportHook::ImportHook(void* original, void* replacement)
    : original_(original), replacement_(replacement), slots_(Repoint(original, replacement)) {}

// Repoints in reverse: any slot now holding replacement gets original back.
ImportHook::~ImportHook() {
    Repoint(replacement_, original_);
}

// Looks only in a module that is already loaded; an unloaded module or an unknown name gives null.
void* ExportAddress(const wchar_t* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(module), name));
}

Resources Measure() {
    Resources r;
    r.handles = HandleCount();
    r.gdiObjects = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    r.userObjects = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    EnumThreadWindows(GetCurrentThreadId(), &CountWindow, reinterpret_cast<LPARAM>(&r.windows));
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    r.pagefileBytes = memory.PagefileUsage;
    MEMORY_BASIC_INFORMATION region{};
    // Steps through the address space region by region from 0 until VirtualQuery fails past the
    // top, summing committed private regions.
    for (auto* at = static_cast<unsigned char*>(nullptr);
         VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            r.privateBytes += region.RegionSize;
        }
    }
    // Sixteen spare entries leave room for heaps created between the two calls; the resize then
    // keeps only as many as the second call reports.
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    for (HANDLE heap : heaps) {
        // A heap that cannot be locked is skipped; the lock keeps other threads from changing the
        // heap while HeapWalk runs through it.
        if (!HeapLock(heap)) {
            continue;
        }
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heap, &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                ++r.heapBlocks;
                r.heapBytes += entry.cbData;
            }
        }
        HeapUnlock(heap);
    }
    return r;
}

std::string Describe(const Resources& r) {
    return "handles " + std::to_string(r.handles) + ", GDI " + std::to_string(r.gdiObjects) +
           ", USER " + std::to_string(r.userObjects) + ", windows " + std::to_string(r.windows) +
           ", private bytes " + std::to_string(r.privateBytes) + ", page file bytes " +
           std::to_string(r.pagefileBytes) + ", heap blocks " + std::to_string(r.heapBlocks) +
           " (" + std::to_string(r.heapBytes) + " bytes)";
}

// Names the folder after the process id and a counter, e.g. drvtest_soak_4242_0, then _1, and
// removes any leftover of that name first.
TempFolder::TempFolder() {
    static int next = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = std::filesystem::path(temp) / ("drvtest_soak_" + std::to_string(GetCurrentProcessId()) +
                                           "_" + std::to_string(next++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a file that is still open from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

Console::Console(const std::wstring& folder) : form_(std::make_unique<TForm1>(folder)) {
    // Form1 is set before Create, so anything that reads the global while the window is created
    // sees this form.
    Form1 = form_.get();
    form_->SetErrorSink(
        [this](const std::string& text, const std::string&) { errors.push_back(text); });
    form_->Create(GetModuleHandleW(nullptr), SW_HIDE);
}

Console::~Console() {
    // After Close, form_ is null, so the window is not closed twice.
    if (form_) {
        Close();
    }
}

void Console::Close() {
    // SendMessageA runs the close handling before it returns, so FormClose has finished before the
    // form is destroyed.
    SendMessageA(form_->Handle(), WM_CLOSE, 0, 0);
    form_.reset();
    Form1 = nullptr;
    // The closed window asked the loop to end; the test goes on.
    MSG msg;
    // Messages are only removed here, not dispatched.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

std::string Text(HWND window) {
    // One more character than the length leaves room for the terminator; the resize keeps only
    // what GetWindowTextA actually copied.
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

void SetEnv(const wchar_t* name, const std::wstring& value) {
    SetEnvironmentVariableW(name, value.c_str());
}

void ClearEnv(const wchar_t* name) {
    // A null value deletes the variable.
    SetEnvironmentVariableW(name, nullptr);
}

} // namespace soak
