/*
 * Converts the six level words from UTF-8 to the system code page on every call.
 */
#include "helpers/LevelWords.h"

#include "helpers/Ansi.h"

LevelWords CodePageLevelWords() {
    return {Utf8ToAnsi("Fel"), Utf8ToAnsi("Tom"),  Utf8ToAnsi("Låg"),
            Utf8ToAnsi("Hög"), Utf8ToAnsi("Full"), Utf8ToAnsi("OK")};
}
