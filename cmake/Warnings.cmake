# Every target of the project compiles warning-free on every toolchain.
function(drvtest_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
