// A big money listing into the real memo: Button1Click in-process on the bench
// driver, whose report has 10 000 or 100 000 entries. What it costs the
// console is the CPU time from the click until every message it caused
// (the memo's repaint included) has been handled. The baseline is the edit
// control alone taking the same text in one EM_REPLACESEL: what no console
// built on that control can go below.
#include <cstdio>

#include "bench/Figures.h"
#include "bench/Report.h"
#include "bench/WinBench.h"
#include "helpers/Ansi.h"

namespace {

struct Cost {
    double process;
    double thread;
};

Cost ListOnce(FormHost& host, int entries) {
    TForm1& form = host.Form();
    SetWindowTextA(form.Memo1, "");
    HandlePendingMessages();
    const double process = ProcessCpu();
    const double thread = ThreadCpu();
    form.RunHandler(&TForm1::Button1Click);
    HandlePendingMessages();
    const Cost cost{ProcessCpu() - process, ThreadCpu() - thread};
    // The empty first line, then one line per entry.
    const LRESULT lines = SendMessageA(form.Memo1, EM_GETLINECOUNT, 0, 0);
    if (!host.errors.empty() || lines != entries + 1) {
        throw std::runtime_error("the listing of " + std::to_string(entries) + " entries has " +
                                 std::to_string(lines) + " lines" +
                                 (host.errors.empty() ? "" : ": " + host.errors.front()));
    }
    return cost;
}

// A memo like the console's (styles, size, font, no text limit) beside it.
double BareInsert(FormHost& host, const std::string& block) {
    TForm1& form = host.Form();
    HWND memo = CreateWindowExA(
        WS_EX_CLIENTEDGE, "Edit", "",
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 128,
        144, 449, 89, form.Handle(), nullptr, GetModuleHandleW(nullptr), nullptr);
    SendMessageA(memo, WM_SETFONT, SendMessageA(form.Memo1, WM_GETFONT, 0, 0), FALSE);
    SendMessageA(memo, EM_SETLIMITTEXT, 0, 0);
    ShowWindow(form.Memo1, SW_HIDE);
    HandlePendingMessages();
    const double process = ProcessCpu();
    SendMessageA(memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(block.c_str()));
    HandlePendingMessages();
    const double cost = ProcessCpu() - process;
    DestroyWindow(memo);
    ShowWindow(form.Memo1, SW_SHOWNOACTIVATE);
    HandlePendingMessages();
    return cost;
}

// The text the console appends for a report of that many entries.
std::string ListingBlock(int entries, char decimalSeparator) {
    const LevelWords words{Utf8ToAnsi("Fel"), Utf8ToAnsi("Tom"),  Utf8ToAnsi("Låg"),
                           Utf8ToAnsi("Hög"), Utf8ToAnsi("Full"), Utf8ToAnsi("OK")};
    std::string block;
    for (const std::string& line :
         MoneyReportToLines(MakeMoneyReport(entries), decimalSeparator, words).lines) {
        block += "\r\n";
        block += line;
    }
    return block;
}

} // namespace

int main() {
    try {
        FormHost host(BenchDriverFolder());
        auto setReport = host.Export<void(__stdcall*)(int)>("BenchSetReport");
        const int sizes[] = {10000, 100000};
        double median[2] = {};
        double bare[2] = {};
        for (int i = 0; i < 2; ++i) {
            const int entries = sizes[i];
            setReport(entries);
            ListOnce(host, entries); // warm-up: fonts, the memo's buffer
            const std::string block = ListingBlock(entries, host.Form().DecimalSeparator());
            std::vector<double> process, thread, control;
            for (int run = 0; run < 5; ++run) {
                control.push_back(BareInsert(host, block));
                const Cost cost = ListOnce(host, entries);
                process.push_back(cost.process);
                thread.push_back(cost.thread);
            }
            median[i] = Median(process);
            bare[i] = Median(control);
            std::printf("%d entries: process CPU %.3f s, UI thread CPU %.3f s, the edit control "
                        "alone %.3f s (medians of 5)\n",
                        entries, median[i], Median(thread), bare[i]);
            Plot("memo_cpu", entries, median[i]);
            Plot("memo_bare_control", entries, bare[i]);
        }
        Figure("listing into the memo, 100 000 entries: edit control alone vs Button1Click",
               Duration(bare[1]), Duration(median[1]), Number(median[1] / bare[1], "x the time"),
               "<= 1.1x the edit control alone", Met(median[1] <= 1.1 * bare[1]));
        Margin("memo: CPU", median[1] / (1.1 * bare[1]));
        Margin("memo: growth", median[1] / median[0] / 15);
        Figure("listing into the memo: 10 000 -> 100 000 entries", Duration(median[0]),
               Duration(median[1]), Number(median[1] / median[0], "x the time"),
               "<= 15x (linear 10x)", Met(median[1] / median[0] <= 15));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_memo: %s\n", e.what());
        return 1;
    }
    return 0;
}
