include(GoogleTest)
find_package(GTest REQUIRED)

# Adds one GoogleTest executable per *_test.cpp file in DIR, linked to the given libraries.
# Files named *_serial_test.cpp hold tests that use fixed ports or global state; they run alone.
function(orvalis_add_tests dir)
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB helpers CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  foreach(t ${tests})
    get_filename_component(name "${t}" NAME_WE)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
    string(REPLACE "/" "_" prefix "${rel}")
    set(target "${prefix}_${name}")
    add_executable(${target} "${t}" ${helpers})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE "${dir}")
    target_compile_definitions(${target} PRIVATE
      ORVALIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ORVALIS_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ORVALIS_TEST_DIR="${dir}")
    set(props TIMEOUT 300)
    if(name MATCHES "_serial_test$")
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endforeach()
endfunction()
