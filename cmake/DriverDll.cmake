# drvtest_driver_dll(<target> <folder> <sources...>): a driver DLL built here
# (the simulator, the fixture and benchmark drivers), named MurroTolvane.dll
# and placed in <folder>, where a console or a test finds it. Its import
# library stays in the build tree, one folder per target since several
# drivers share a name: nothing links against a driver.
function(drvtest_driver_dll name folder)
  add_library(${name} SHARED ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE oleaut32)
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME MurroTolvane
    PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${folder}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/implib/${name})
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # The .def names are undecorated; the linker binds them to the stdcall
    # symbols (name@bytes) without a warning per export.
    target_link_options(${name} PRIVATE -Wl,--enable-stdcall-fixup)
  endif()
  drvtest_warnings(${name})
endfunction()
