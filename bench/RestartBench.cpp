// The restart's half-second pause, with no driver in the folder: the CPU
// time Button3Click costs against a loop that spins for the same time, both
// on this thread in the same run.
#include <cstdio>

#include "bench/Figures.h"
#include "bench/WinBench.h"

namespace {

constexpr int kRounds = 6;

} // namespace

int main() {
    try {
        // A folder that holds no driver: only the pause is left to measure.
        FormHost host(GetExeFolderW() + L"no-driver\\");
        if (host.Form().DriverHandle) {
            throw std::runtime_error("a driver was loaded");
        }
        double cpu = ThreadCpu();
        double wall = Now();
        for (int i = 0; i < kRounds; ++i) {
            host.Form().RunHandler(&TForm1::Button3Click);
        }
        const double ours = (ThreadCpu() - cpu) / kRounds;
        const double oursWall = (Now() - wall) / kRounds;

        cpu = ThreadCpu();
        wall = Now();
        for (int i = 0; i < kRounds; ++i) {
            const double end = Now() + 0.5;
            while (Now() < end) {
            }
        }
        const double spin = (ThreadCpu() - cpu) / kRounds;
        const double spinWall = (Now() - wall) / kRounds;

        std::printf("per pause: Button3Click %.1f ms CPU in %.1f ms, spinning %.1f ms CPU in "
                    "%.1f ms (%d rounds)\n",
                    ours * 1e3, oursWall * 1e3, spin * 1e3, spinWall * 1e3, kRounds);
        Plot("restart_cpu_console", 1, ours);
        Plot("restart_cpu_spin", 1, spin);
        // Wine counts thread time in 10 ms ticks: no tick in all rounds is
        // reported as below one tick per round.
        const double tick = 0.01 / kRounds;
        const bool belowTick = ours < tick;
        const double shown = belowTick ? tick : ours;
        Figure("restart pause, 500 ms: spinning loop vs Button3Click, CPU", Duration(spin),
               (belowTick ? "< " : "") + Duration(shown),
               (belowTick ? "< " : "") + Number(100 * shown / spin, " %"), "< 5 %",
               Met(shown < 0.05 * spin && oursWall >= 0.5));
        Margin("restart: CPU", shown / (0.05 * spin));
        if (!host.errors.empty()) {
            throw std::runtime_error("error box: " + host.errors.front());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_restart: %s\n", e.what());
        return 1;
    }
    return 0;
}
