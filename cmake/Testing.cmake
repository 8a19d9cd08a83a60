include(GoogleTest)
find_package(GTest REQUIRED)

# Adds one GoogleTest executable per *_test.cpp file in DIR, linked to the given libraries.
# Files named *_serial_test.cpp hold tests that use fixed ports or global state; they run alone.
function(orvalis_add_tests dir)
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB helpers CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
  string(REPLACE "/" "_" prefix "${rel}")
  # The folder's support sources are compiled once, into one library for all its test programs.
  set(support "${prefix}_support")
  if(helpers)
    add_library(${support} STATIC ${helpers})
    set(scope PUBLIC)
  else()
    add_library(${support} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_link_libraries(${support} ${scope} ${ARGN} GTest::gtest GTest::gmock)
  target_include_directories(${support} ${scope} "${dir}")
  target_compile_definitions(${support} ${scope}
    ORVALIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVALIS_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ORVALIS_TEST_DIR="${dir}")
  foreach(t ${tests})
    get_filename_component(name "${t}" NAME_WE)
    set(target "${prefix}_${name}")
    add_executable(${target} "${t}")
    target_link_libraries(${target} PRIVATE ${support} GTest::gtest_main)
    set(props TIMEOUT 300)
    if(name MATCHES "_serial_test$")
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endforeach()
endfunction()
