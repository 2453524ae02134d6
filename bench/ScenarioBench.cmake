# A scripted sale against the simulator built in this tree's dist folder.
add_executable(bench_scenario EXCLUDE_FROM_ALL ScenarioBench.cpp)
target_include_directories(bench_scenario PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_scenario PRIVATE oleaut32)
# Relative to the benchmark, so that it holds under Wine and on Windows alike.
file(RELATIVE_PATH bench_simulator ${CMAKE_CURRENT_BINARY_DIR} ${DRVTEST_DIST_DIR}/MurroTolvane.dll)
target_compile_definitions(bench_scenario PRIVATE BENCH_SIMULATOR=L"${bench_simulator}")
drvtest_warnings(bench_scenario)
add_dependencies(bench_scenario MurroTolvane)
add_dependencies(drvtest_bench bench_scenario)
