# Shared part of the two MinGW-w64 toolchains. The -posix compilers are the
# ones with std::thread and std::mutex.
set(CMAKE_C_COMPILER ${DRVTEST_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DRVTEST_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DRVTEST_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${DRVTEST_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Tests of the Windows build run under Wine; the wrapper owns the prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
