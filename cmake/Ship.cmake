# drvtest_ship(<target>): an exe or DLL that technicians are handed. On the
# Windows builds it goes into ${DRVTEST_DIST_DIR} stripped, with its debug
# information kept beside it as <file>.debug and named in the file by a debug
# link, so that a reported fault address can still be turned into a function
# and a line. The tests run this very file: there is no unstripped copy.
function(drvtest_ship target)
  if(NOT WIN32)
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "drvtest_ship: no objcopy for this toolchain")
  endif()
  # An import library is no part of what ships; it stays in the build tree.
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${DRVTEST_DIST_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/implib/${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # The linker would derive a DLL's preferred base from a hash of its output
    # path, so each build folder gave other bytes. The system relocates it
    # anyway (dynamic base).
    target_link_options(${target} PRIVATE -Wl,--disable-auto-image-base)
  endif()
  set(file $<TARGET_FILE:${target}>)
  # Runs after every link, on the fresh output: the debug file is written
  # first, then the debug link carries its CRC, so the two always match.
  # objcopy stamps each PE file it writes with the current time unless
  # SOURCE_DATE_EPOCH says otherwise; 0 is what the linker leaves there.
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug ${file} ${file}.debug
    COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${file}.debug ${file}
    VERBATIM)
endfunction()
