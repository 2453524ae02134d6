#pragma once
// The controls of the harness's own fixture program, shared by the program
// and the tests that drive it.
inline constexpr int kIdShowBox = 1;    // shows an owned error box
inline constexpr int kIdHang = 2;       // stops answering messages
inline constexpr int kIdEnvLabel = 3;   // the value of E2E_FIXTURE_VALUE
inline constexpr int kIdDirLabel = 4;   // the current folder
inline constexpr int kIdFontLabel = 5;  // a label in the console's font
inline constexpr int kIdPlainLabel = 6; // the same text in the system font
