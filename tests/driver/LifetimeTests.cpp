// The order every host keeps with the driver, against a fixture with the
// nine exports and one with none. The steps only record: the order is what
// is under test, not the driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Guard.h"
#include "driver/Lifetime.h"
#include "tests/driver/Fixture.h"

namespace {

// Builds DriverSteps in which every step appends its name to steps. The two bool fields script
// what GetCallBack and PelvarFree report, and unloaded keeps the module handed to the unload step.
struct Recorder {
    std::vector<std::string> steps;
    bool getCallBackReturns = true;
    bool freeReturns = true;
    HMODULE unloaded = nullptr;

    DriverSteps Steps(const std::string& path) {
        DriverSteps s;
        s.load = [this, path] {
            steps.push_back("load");
            // An empty path stands for a library that cannot be loaded: load returns null without
            // trying.
            return path.empty() ? nullptr : LoadDriverLibrary(FixturePath(path));
        };
        s.getCallBack = [this](pelvar::GetCallBackFn fn) {
            // A null function pointer is recorded under its own name, so the expected lists would
            // show it if OpenDriver or CloseDriver ever passed one.
            steps.push_back(fn ? "GetCallBack" : "GetCallBack(null)");
            return getCallBackReturns;
        };
        s.free = [this](pelvar::FreeFn fn) {
            steps.push_back(fn ? "PelvarFree" : "PelvarFree(null)");
            return freeReturns;
        };
        s.unload = [this](HMODULE library) {
            steps.push_back("unload");
            unloaded = library;
            UnloadDriverLibrary(library);
        };
        return s;
    }
};

// Only a failed PelvarFree keeps the module loaded. A failed GetCallBack still frees and unloads,
// a module without exports skips both calls, and a load failure stops after load.
TEST(DriverLifetime, EachStepInItsOrderAndNoUnloadAfterAFailedPelvarFree) {
    struct Case {
        const char* name;
        const char* path;
        bool getCallBackReturns;
        bool freeReturns;
        DriverOpened opened;
        bool closed;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"the nine exports",
         DRVTEST_SCRIPTED_FIXTURE,
         true,
         true,
         DriverOpened::Registered,
         true,
         {"load", "GetCallBack", "PelvarFree", "unload"}},
        {"PelvarFree fails",
         DRVTEST_SCRIPTED_FIXTURE,
         true,
         false,
         DriverOpened::Registered,
         false,
         {"load", "GetCallBack", "PelvarFree"}},
        {"GetCallBack fails",
         DRVTEST_SCRIPTED_FIXTURE,
         false,
         true,
         DriverOpened::RegistrationFailed,
         true,
         {"load", "GetCallBack", "PelvarFree", "unload"}},
        {"no exports",
         DRVTEST_NOEXPORTS_FIXTURE,
         true,
         true,
         DriverOpened::WithoutGetCallBack,
         true,
         {"load", "unload"}},
        {"not loaded", "", true, true, DriverOpened::NotLoaded, false, {"load"}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        recorder.getCallBackReturns = c.getCallBackReturns;
        recorder.freeReturns = c.freeReturns;
        const DriverSteps steps = recorder.Steps(c.path);
        HMODULE library = nullptr;
        // library is passed by reference: OpenDriver sets it, and CloseDriver must reset it to
        // null in every case, even when PelvarFree fails and the module stays loaded.
        EXPECT_EQ(OpenDriver(library, steps), c.opened) << c.name;
        const HMODULE opened = library;
        EXPECT_EQ(CloseDriver(library, steps), c.closed) << c.name;
        EXPECT_EQ(library, nullptr) << c.name;
        EXPECT_EQ(recorder.steps, c.steps) << c.name;
        // The unload step must receive exactly the module OpenDriver produced, and must not run at
        // all when CloseDriver reports false.
        EXPECT_EQ(recorder.unloaded, c.closed ? opened : nullptr) << c.name;
        if (opened && !c.closed) {
            UnloadDriverLibrary(opened); // kept loaded by the rule; the test cleans up
        }
    }
}

} // namespace
