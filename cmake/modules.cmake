# kiv_module(NAME <target> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One module is one static library: public headers in include/, sources in
# src/ (all *.cpp), GoogleTest files in tests/ (all *.cpp, one test binary run
# as one ctest entry so that a desktop fixture comes up once per binary).
function(kiv_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${M_NAME} STATIC ${srcs})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${M_NAME}_tests ${tests})
    target_include_directories(${M_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_PRIVATE_DEPS} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${M_NAME} COMMAND ${M_NAME}_tests)
    set_tests_properties(${M_NAME} PROPERTIES ENVIRONMENT "KIV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KIV_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared")
  endif()
endfunction()
