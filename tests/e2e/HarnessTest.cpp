// The harness against a window program of ours, for what the console cannot
// show without a driver: an error box, environment, working folder, a hung
// handler, and whether the font check tells fonts apart.
#include "FixtureIds.h"
#include "Harness.h"

#include <gtest/gtest.h>

namespace {

using e2e::ConsoleApp;
using e2e::HarnessError;
using e2e::Millis;

class Harness : public ::testing::Test {
protected:
    ConsoleApp start(const e2e::LaunchOptions& options = {}) {
        return ConsoleApp::start(
            dir_.copyIn(e2e::windowsPathFromUnix(E2E_FIXTURE_APP), L"fixture.exe"), options);
    }
    e2e::TempDir dir_;
};

// The variable gets a non-ASCII character so that its text must reach the label unchanged, and the
// working folder is a different temporary folder from the one that holds the program.
TEST_F(Harness, PassesEnvironmentAndWorkingFolder) {
    e2e::TempDir elsewhere;
    ConsoleApp app = start({.workDir = elsewhere.path(),
                            .env = {{L"E2E_FIXTURE_VALUE", L"Växel 42"}, {L"PATH", L"C:\\x"}}});
    EXPECT_EQ(app.text(kIdEnvLabel), L"Växel 42");
    EXPECT_EQ(app.text(kIdDirLabel), elsewhere.path().wstring());
}

TEST_F(Harness, ReadsAndDismissesAnOwnedErrorBox) {
    ConsoleApp app = start();
    // Checking first that no box is there makes sure the box awaited later comes from the click
    // and not from start-up.
    app.expectNoBox(Millis{300});

    app.click(kIdShowBox);
    const e2e::MessageBoxWindow box = app.waitForBox();
    EXPECT_EQ(box.owner(), app.mainWindow());
    EXPECT_EQ(box.caption(), L"Fixture");
    EXPECT_EQ(box.text(), L"Något gick fel");
    EXPECT_STREQ(e2e::toString(box.icon()), "stop");

    box.pressOk();
    app.expectNoBox(Millis{300});
    EXPECT_EQ(app.close(), 7u);
}

TEST_F(Harness, KillsAProgramThatDoesNotClose) {
    ConsoleApp app = start();
    app.click(kIdHang);
    // The 1500 ms limit runs out while the handler hangs, so close throws; running() being false
    // afterwards shows the program was still ended.
    EXPECT_THROW(app.close(Millis{1500}), HarnessError);
    EXPECT_FALSE(app.running());
}

TEST_F(Harness, FailsToStartAMissingProgram) {
    // Nothing was copied into dir_, so this path names no file and start must throw rather than
    // return an app.
    EXPECT_THROW(ConsoleApp::start(dir_.path() / L"missing.exe"), HarnessError);
}

TEST_F(Harness, InkTellsTheSetFontFromTheSystemFont) {
    ConsoleApp app = start();
    const e2e::Rect expected =
        e2e::inkOfText(e2e::makeFont(L"MS Sans Serif", -11), L"Deposited amount");
    // Without this, a zero width on both sides would let the comparisons below pass without
    // measuring anything.
    ASSERT_GT(expected.width, 0);
    const e2e::Rect set = app.inkOnScreen(kIdFontLabel);
    EXPECT_EQ(set.width, expected.width);
    EXPECT_EQ(set.height, expected.height);
    EXPECT_NE(app.inkOnScreen(kIdPlainLabel).width, expected.width);
}

} // namespace
