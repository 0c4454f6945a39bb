# Shared helpers: one static library per source folder, one test executable per
# test folder. Sources are the *.cpp/*.h files of the folder itself (not recursive).

set(BRINTOVALE_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# In a unity batch every source is an included file, so GCC takes the file-local
# types of each one for types of a header and warns where a coroutine frame uses them.
if(BRINTOVALE_UNITY)
  list(APPEND BRINTOVALE_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Native libraries, one imported target each, so a folder links only what it uses.
function(brintovale_pkg target)
  if(NOT TARGET PkgConfig::${target})
    pkg_check_modules(${target} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endfunction()

# moc runs only for a target whose own sources declare something it must see: a
# target without any still pays an automoc pass and the compile of an empty file.
function(brintovale_automoc_if_needed name)
  foreach(_src IN LISTS ARGN)
    get_filename_component(_src "${_src}" ABSOLUTE)
    if(_src MATCHES "\\.(cpp|h)$" AND EXISTS "${_src}")
      file(STRINGS "${_src}" _hits REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_ENUM_NS|\\.moc\"|moc_")
      if(_hits)
        return()
      endif()
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES AUTOMOC OFF)
endfunction()

# brintovale_library(<target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [EXTRA_SOURCES ...])
function(brintovale_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  add_library(${name} STATIC ${_srcs} ${A_EXTRA_SOURCES})
  brintovale_automoc_if_needed(${name} ${_srcs} ${A_EXTRA_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC Qt6::Core ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${BRINTOVALE_WARNINGS} -pthread)
  brintovale_shared_pch()
  target_precompile_headers(${name} REUSE_FROM brintovale_pch)
endfunction()

# One precompiled header shared by every library: a header of its own per library
# costs a compile and some 60 MB each.
function(brintovale_shared_pch)
  if(TARGET brintovale_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/brintovale_pch.cpp CONTENT "// precompiled header carrier\n")
  add_library(brintovale_pch STATIC ${PROJECT_BINARY_DIR}/brintovale_pch.cpp)
  target_link_libraries(brintovale_pch PUBLIC Qt6::Core)
  # Every library compiles with -pthread (some of their packages ask for it), so
  # the header sees the same macros as they do.
  target_compile_options(brintovale_pch PRIVATE ${BRINTOVALE_WARNINGS} -pthread)
  target_precompile_headers(brintovale_pch PRIVATE <QtCore/QString> <QtCore/QList> <QtCore/QVariant>
    <QtCore/QObject> <QtCore/QDateTime> <QtCore/QByteArray> <functional> <memory> <vector> <optional>)
endfunction()

# brintovale_test(<target> DEPS <targets...> [LABELS ...] [RESOURCE_LOCK ...] [GUI])
# GUI tests get a QApplication; all others a QCoreApplication-compatible QGuiApplication
# on the offscreen platform (set by the test main unless QT_QPA_PLATFORM is given).
function(brintovale_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "DEPS;LABELS;RESOURCE_LOCK;ENVIRONMENT;EXTRA_SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_executable(${name} ${_srcs} ${A_EXTRA_SOURCES})
  brintovale_automoc_if_needed(${name} ${_srcs} ${A_EXTRA_SOURCES})
  target_link_libraries(${name} PRIVATE test_support ${A_DEPS} GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${BRINTOVALE_WARNINGS} -pthread)
  target_compile_definitions(${name} PRIVATE
    BRINTOVALE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BRINTOVALE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  brintovale_test_pch()
  target_precompile_headers(${name} REUSE_FROM brintovale_test_pch)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
endfunction()

# One precompiled header for every test program: GoogleTest and the Qt core
# headers are what each test source parses first.
function(brintovale_test_pch)
  if(TARGET brintovale_test_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/brintovale_test_pch.cpp CONTENT "// precompiled header carrier\n")
  add_library(brintovale_test_pch STATIC ${PROJECT_BINARY_DIR}/brintovale_test_pch.cpp)
  # Not QtTest: it defines QT_TESTCASE_BUILDDIR per test folder, which would make the
  # header valid for one folder only.
  target_link_libraries(brintovale_test_pch PUBLIC Qt6::Core Qt6::Gui GTest::gtest GTest::gmock)
  target_compile_options(brintovale_test_pch PRIVATE ${BRINTOVALE_WARNINGS} -pthread)
  target_compile_definitions(brintovale_test_pch PRIVATE
    BRINTOVALE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BRINTOVALE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(brintovale_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <QtCore/QString> <QtCore/QList> <QtCore/QVariant> <QtCore/QObject> <QtCore/QDateTime>
    <QtCore/QByteArray> <QtCore/QJsonObject> <QtCore/QJsonDocument> <QtCore/QDir> <QtCore/QFile>
    <QtCore/QTemporaryDir> <functional> <memory> <vector> <optional>)
endfunction()
