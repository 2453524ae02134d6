// A driver that faults (writes to address 0) in each export in turn, inside
// every handler that calls it: the console survives each fault, reports it
// where a command fails, stays silent where loading, releasing and the
// restart's log-out discard errors, and then works on as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "SoakSupport.h"
#include "helpers/Ansi.h"
#include "helpers/u_Helpers.h"

namespace {

using namespace soak;
namespace fs = std::filesystem;

// The places the console calls the driver: at load, in six button handlers, and when the window
// closes.
enum class Step { Load, Login, Logout, NewSale, Payment, Change, Restart, Close };

// Gives the label used in each row's trace. Load and Close have no button handler, so they get
// their own words.
const char* Name(Step step) {
    switch (step) {
    case Step::Load:
        return "load";
    case Step::Login:
        return "Button8Click";
    case Step::Logout:
        return "Button9Click";
    case Step::NewSale:
        return "Button10Click";
    case Step::Payment:
        return "Button1Click";
    case Step::Change:
        return "Button2Click";
    case Step::Restart:
        return "Button3Click";
    case Step::Close:
        return "FormClose";
    }
    return "";
}

// Load and Close return nullptr, because they are driven by constructing or closing the Console,
// not by a click.
void (TForm1::*Handler(Step step))() {
    switch (step) {
    case Step::Login:
        return &TForm1::Button8Click;
    case Step::Logout:
        return &TForm1::Button9Click;
    case Step::NewSale:
        return &TForm1::Button10Click;
    case Step::Payment:
        return &TForm1::Button1Click;
    case Step::Change:
        return &TForm1::Button2Click;
    case Step::Restart:
        return &TForm1::Button3Click;
    default:
        return nullptr;
    }
}

// A missing file gives an empty list. The trailing CR is dropped so that CRLF lines compare equal
// to plain strings.
std::vector<std::string> ReadLog(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// The console works as before: a payment reaches the driver with the right
// amount and its listing reaches the memo.
void ExpectWorking(Console& console, const fs::path& log) {
    TForm1& form = console.Form();
    const std::string separator(1, form.DecimalSeparator());
    // Sets the money status the driver reports for this one payment; it is cleared at the end.
    SetEnv(L"FIXTURE_MONEY", L"100:O1,;");
    // Enter 12.5 with the form's separator; the log expects 125000, which is the amount with four
    // decimals.
    SetWindowTextA(form.ed_Belopp, ("12" + separator + "5").c_str());
    SetWindowTextA(form.Memo1, "");
    // Counting the lines before the click makes only this payment's own calls take part in the
    // comparison.
    const std::size_t before = ReadLog(log).size();
    const std::size_t errors = console.errors.size();
    console.Click(&TForm1::Button1Click);
    const auto lines = ReadLog(log);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        (std::vector<std::string>{"PelvarFinishPayment(125000,0)", "PelvarGetOverallStatus",
                                  "PelvarGetMoneyStatus", "PelvarGetOverallStatus"}));
    EXPECT_EQ(Text(form.Memo1), "\r\n1 1st OK");
    // A working console reports no new error.
    EXPECT_EQ(console.errors.size(), errors);
    ClearEnv(L"FIXTURE_MONEY");
}

TEST(FaultSurvival, EveryExportFaultingInEveryHandlerThatCallsIt) {
    struct Row {
        const char* exportName;
        Step step;
        bool reported;
    };
    // reported is false for the rows where loading, releasing or the restart's log-out discard
    // errors.
    const Row rows[] = {
        {"GetCallBack", Step::Load, false},
        {"PelvarLogin", Step::Login, true},
        {"PelvarGetOverallStatus", Step::Login, true},
        {"PelvarLogout", Step::Logout, true},
        {"PelvarGetOverallStatus", Step::Logout, true},
        {"PelvarReBegin", Step::NewSale, true},
        {"PelvarGetOverallStatus", Step::NewSale, true},
        {"PelvarFinishPayment", Step::Payment, true},
        {"PelvarGetOverallStatus", Step::Payment, true},
        {"PelvarGetMoneyStatus", Step::Payment, true},
        {"PelvarFinishChange", Step::Change, true},
        {"PelvarLogout", Step::Restart, false},
        {"PelvarGetOverallStatus", Step::Restart, false},
        {"PelvarFree", Step::Restart, false},
        {"GetCallBack", Step::Restart, false},
        {"PelvarFree", Step::Close, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.exportName) + " in " + Name(row.step));
        // A private copy each: a library whose PelvarFree faulted stays loaded.
        TempFolder folder;
        fs::copy_file(fs::path(GetExeFolderW()) / "scripted" / "MurroTolvane.dll",
                      folder.Path() / "MurroTolvane.dll");
        const fs::path log = folder.Path() / "calls.log";
        // Set before the console opens, so the driver's calls during loading are logged too.
        SetEnv(L"FIXTURE_LOG", log.wstring());
        const std::wstring fault = Utf8ToWide(row.exportName);

        std::optional<Console> console;
        // Loading happens in the Console constructor, so the fault is armed before it. Otherwise
        // it is armed afterwards, so the load succeeds and only the handler's call faults.
        if (row.step == Step::Load) {
            SetEnv(L"FIXTURE_FAULT", fault);
            console.emplace(folder.Folder());
        } else {
            console.emplace(folder.Folder());
            SetEnv(L"FIXTURE_FAULT", fault);
            if (row.step == Step::Close) {
                console->Close();
            } else {
                console->Click(Handler(row.step));
            }
        }
        // Cleared before ExpectWorking, so the calls that follow run normally.
        ClearEnv(L"FIXTURE_FAULT");

        const auto calls = ReadLog(log);
        const std::string name = row.exportName;
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
            // A log line matches either the bare name or the name followed by "(", as in
            // PelvarFinishPayment(125000,0).
            return call == name || call.rfind(name + "(", 0) == 0;
        })) << "the faulting export was never called";
        if (row.reported) {
            ASSERT_EQ(console->errors.size(), 1u);
            const std::string& error = console->errors[0];
            EXPECT_NE(error.find(" at address "), std::string::npos) << error;
            EXPECT_NE(error.find("MurroTolvane.dll"), std::string::npos) << error;
            // Under the 32-bit emulator a hardware fault may arrive as
            // another exception.
            if (sizeof(void*) == 8) {
                EXPECT_EQ(error.rfind("Access violation", 0), 0u) << error;
            }
        } else {
            // The message after << is built only when the expectation fails, so front() is read
            // only when errors is not empty.
            EXPECT_TRUE(console->errors.empty()) << console->errors.front();
        }
        // The closed console stays in the optional; emplace replaces it with a new one on the same
        // folder.
        if (row.step == Step::Close) {
            // Gone without a word; a console opened afterwards works.
            console.emplace(folder.Folder());
        }
        ASSERT_TRUE(console->Form().DriverHandle);
        ExpectWorking(*console, log);
        // The console closes before the log variable is cleared and before the folder is removed
        // at the end of the iteration.
        console.reset();
        ClearEnv(L"FIXTURE_LOG");
    }
}

} // namespace
