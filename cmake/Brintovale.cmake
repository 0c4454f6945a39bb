# Shared helpers: one static library per source folder, one test executable per
# test folder. Sources are the *.cpp/*.h files of the folder itself (not recursive).

set(BRINTOVALE_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Test programs' own sources compile at -O0 in Release: they hold checks and fixtures,
# while the code under test is in the libraries at -O2 (and the benchmarks stay at
# -O2). Measured on unity batches of test sources side by side (with a precompiled
# header built at the same level), -O0 takes 15-45 % less compile time than -O1, and
# -O1 a third less than -O2; the objects are larger, which the linker barely notices.
set(BRINTOVALE_TEST_OPTIMIZE $<$<CONFIG:Release>:-O0>)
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
  foreach(_qrc IN LISTS _srcs A_EXTRA_SOURCES)
    if(_qrc MATCHES "\\.qrc$")
      brintovale_resources(${name} ${_qrc})
    endif()
  endforeach()
  foreach(_qrc IN LISTS _srcs)
    if(_qrc MATCHES "\\.qrc$")
      brintovale_qml_cache(${name} ${_qrc})
    endif()
  endforeach()
endfunction()

# brintovale_resources(<target> <qrc file>)
# Packs a resource file with rcc as automatic rcc would (same --name, so
# Q_INIT_RESOURCE keeps working), but compiles its output without the shared
# precompiled header: the output is data arrays that need no header, and loading the
# header cost more than the compile itself.
function(brintovale_resources target qrc)
  get_filename_component(_qrc ${qrc} ABSOLUTE)
  get_filename_component(_name ${_qrc} NAME_WE)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/qrc_${_name}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND Qt6::rcc --name ${_name} --depfile ${_out}.d -o ${_out} ${_qrc}
    DEPENDS ${_qrc} Qt6::rcc
    DEPFILE ${_out}.d
    COMMENT "Packing resources ${_name}"
    VERBATIM)
  set_source_files_properties(${_qrc} PROPERTIES SKIP_AUTORCC ON)
  set_source_files_properties(${_out} PROPERTIES
    SKIP_AUTOGEN ON SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${_out})
endfunction()

# brintovale_qml_cache(<target> <qrc file>)
# Compiles the QML and JavaScript files of a resource file ahead of time (Qt's
# qmlcachegen, byte code only: what the engine would otherwise compile on the
# user's machine at first start) into the library. The compiled units register
# with the QML engine once Q_INIT_RESOURCE(qmlcache_<qrc name>) has run; the
# sources stay in the resource, for the engine to fall back on.
# The generated units and their loader compile as one source per resource file:
# each unit is a byte array under a namespace of its own, and a compile apart for
# each of them parsed the QML engine's private header over again.
# The generator runs in a target of its own, so it need not wait for the libraries
# that the target links.
function(brintovale_qml_cache target qrc)
  get_filename_component(_qrc_name ${qrc} NAME_WE)
  get_filename_component(_qrc_dir ${qrc} DIRECTORY)
  set(_out_dir ${CMAKE_CURRENT_BINARY_DIR}/qmlcache/${_qrc_name})
  set(_qmlcachegen $<TARGET_FILE:Qt6::qmlcachegen>)
  set(_prefix "")
  set(_units)
  set(_paths)
  file(STRINGS ${qrc} _lines)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "<qresource[^>]*prefix=\"([^\"]*)\"")
      set(_prefix "${CMAKE_MATCH_1}")
    elseif(_line MATCHES "<file( alias=\"([^\"]*)\")?>([^<]*\\.(qml|js|mjs))</file>")
      set(_file "${CMAKE_MATCH_3}")
      set(_alias "${CMAKE_MATCH_2}")
      if(NOT _alias)
        set(_alias "${_file}")
      endif()
      set(_path "${_prefix}/${_alias}")
      string(REGEX REPLACE "/+" "/" _path "${_path}")
      string(REGEX REPLACE "[^A-Za-z0-9_]" "_" _unit_name "${_alias}")
      set(_unit ${_out_dir}/${_unit_name}.cpp)
      add_custom_command(OUTPUT ${_unit}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_out_dir}
        COMMAND ${_qmlcachegen} --only-bytecode --resource-path "${_path}" -o ${_unit} ${_qrc_dir}/${_file}
        DEPENDS ${_qrc_dir}/${_file} Qt6::qmlcachegen
        COMMENT "Compiling QML ${_path}"
        VERBATIM)
      list(APPEND _units ${_unit})
      list(APPEND _paths "${_path}")
    endif()
  endforeach()
  if(NOT _units)
    return()
  endif()
  set(_list ${_out_dir}/${_qrc_name}_qml_files.rsp)
  string(REPLACE ";" "\n" _list_text "${_paths}")
  file(CONFIGURE OUTPUT ${_list} CONTENT "${_list_text}\n")
  # qmlcachegen writes the loader when the output's name ends like this.
  set(_loader ${_out_dir}/${_qrc_name}_qmlcache_loader.cpp)
  add_custom_command(OUTPUT ${_loader}
    COMMAND ${_qmlcachegen} --resource-name qmlcache_${_qrc_name} -o ${_loader} @${_list}
    DEPENDS ${_list} Qt6::qmlcachegen
    COMMENT "Registering the compiled QML of ${_qrc_name}"
    VERBATIM)
  set(_bundle_text "")
  foreach(_unit IN LISTS _units _loader)
    get_filename_component(_unit_file ${_unit} NAME)
    string(APPEND _bundle_text "#include \"${_unit_file}\"\n")
  endforeach()
  set(_bundle ${_out_dir}/${_qrc_name}_qmlcache_all.cpp)
  file(CONFIGURE OUTPUT ${_bundle} CONTENT "${_bundle_text}")
  add_custom_target(${target}_qmlcache_${_qrc_name} DEPENDS ${_units} ${_loader})
  add_dependencies(${target} ${target}_qmlcache_${_qrc_name})
  set_source_files_properties(${_bundle} PROPERTIES
    SKIP_AUTOGEN ON SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON OBJECT_DEPENDS "${_units};${_loader}")
  target_sources(${target} PRIVATE ${_bundle})
  target_link_libraries(${target} PRIVATE Qt6::Qml)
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

# brintovale_own_services(<out-var> <service>...)
# The command prefix that runs a test in a test environment of its own with only the
# services named (xvfb, pulseaudio, keyring, sway of scripts/test-services.d; "all" for
# every one), so tests that use the desktop, the sound server or the compositor need no
# lock and run side by side.
function(brintovale_own_services out)
  set(_launcher ${PROJECT_SOURCE_DIR}/scripts/with-own-test-services)
  if(NOT ARGN STREQUAL "all")
    list(JOIN ARGN "," _services)
    list(APPEND _launcher --services=${_services})
  endif()
  set(${out} ${_launcher} PARENT_SCOPE)
endfunction()

# brintovale_test(<target> DEPS <targets...> [LABELS ...] [RESOURCE_LOCK ...] [OWN_SERVICES <service>...]
#                 [LAUNCHER <program>] [GUI])
# OWN_SERVICES: the test runs with services of its own (see brintovale_own_services).
# COST: about how many seconds the test runs; a run without earlier timings
# (a clean clone in CI) starts the long tests first instead of ending on them.
# LAUNCHER: a program ctest runs the test through (it gets the test program as its argument).
# GUI tests get a QApplication; all others a QCoreApplication-compatible QGuiApplication
# on the offscreen platform (set by the test main unless QT_QPA_PLATFORM is given).
function(brintovale_test name)
  cmake_parse_arguments(A "" "TIMEOUT;LAUNCHER;COST" "DEPS;LABELS;RESOURCE_LOCK;OWN_SERVICES;ENVIRONMENT;EXTRA_SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_executable(${name} ${_srcs} ${A_EXTRA_SOURCES})
  brintovale_automoc_if_needed(${name} ${_srcs} ${A_EXTRA_SOURCES})
  target_link_libraries(${name} PRIVATE test_support ${A_DEPS} GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${BRINTOVALE_WARNINGS} ${BRINTOVALE_TEST_OPTIMIZE} -pthread)
  brintovale_test_pch()
  target_precompile_headers(${name} REUSE_FROM brintovale_test_pch)
  set(_prefix)
  if(A_OWN_SERVICES)
    brintovale_own_services(_prefix ${A_OWN_SERVICES})
  endif()
  add_test(NAME ${name} COMMAND ${_prefix} ${A_LAUNCHER} $<TARGET_FILE:${name}>)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_COST)
    set_tests_properties(${name} PROPERTIES COST ${A_COST})
  endif()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
endfunction()

# brintovale_test_paths(<target> [<macro> <program target>]... [SOURCE <macro> <file>]...)
# Tells a test program where programs of the build tree (and files of the source tree)
# are: each macro holds the path relative to the build root (or to the source root),
# which brintovale::test::buildPath() (or sourcePath()) makes whole at run time. An
# absolute path on the command line would differ from one clone to another, and the
# compiler cache would share none of the program's compiles between them.
function(brintovale_test_paths target)
  set(_defs)
  set(_source FALSE)
  while(ARGN)
    list(POP_FRONT ARGN _macro)
    if(_macro STREQUAL "SOURCE")
      set(_source TRUE)
      continue()
    endif()
    list(POP_FRONT ARGN _what)
    if(_source)
      list(APPEND _defs "${_macro}=\"${_what}\"")
    else()
      list(APPEND _defs "${_macro}=\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${_what}>,${PROJECT_BINARY_DIR}>\"")
    endif()
    set(_source FALSE)
  endwhile()
  target_compile_definitions(${target} PRIVATE ${_defs})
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
  target_compile_options(brintovale_test_pch PRIVATE ${BRINTOVALE_WARNINGS} ${BRINTOVALE_TEST_OPTIMIZE} -pthread)
  target_precompile_headers(brintovale_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <QtCore/QString> <QtCore/QList> <QtCore/QVariant> <QtCore/QObject> <QtCore/QDateTime>
    <QtCore/QByteArray> <QtCore/QJsonObject> <QtCore/QJsonDocument> <QtCore/QDir> <QtCore/QFile>
    <QtCore/QTemporaryDir> <functional> <memory> <vector> <optional>)
endfunction()

# brintovale_all_targets(<out-var>): every target the project defines.
function(brintovale_all_targets out)
  set(_targets)
  set(_dirs ${PROJECT_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_sub DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_sub})
    get_property(_here DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND _targets ${_here})
  endwhile()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# brintovale_unity_batches()
# Each target's sources compile in unity batches written here rather than by CMake,
# whose batches include every source by its absolute path: the compiler cache hashes
# a batch's text, so a clone in another folder missed every batch. Here a source of
# the tree is named by its path under the source root, found through the source root's
# include directory (first in the target's list, so nothing else can answer for it;
# the cache rewrites that directory relative to the build tree), and a generated
# source by its path from the batch; clones of the same sources then compile the same
# text. Grouping follows CMake's: sources in target order, UNITY_BUILD_BATCH_SIZE a
# batch, leaving out headers and sources with SKIP_UNITY_BUILD_INCLUSION or compile
# properties of their own. A target's moc output (mocs_compilation.cpp) compiles first
# in its first batch instead of on its own: as a file apart it parsed again every
# header its classes include, which cost about as much as a batch; first, before any
# source can define a macro (X11's Bool, Status...) that the generated code would trip
# over. Called once, after every target is defined; a build without unity batches
# compiles every source, moc output included, apart.
function(brintovale_unity_batches)
  brintovale_all_targets(_targets)
  # A source file's properties belong to its folder, not to one target: a source that
  # two targets of a folder list stays out of batches, so that marking it as batched
  # for one never drops it from the other.
  foreach(_t IN LISTS _targets)
    get_target_property(_tdir ${_t} SOURCE_DIR)
    get_target_property(_srcs ${_t} SOURCES)
    if(NOT _srcs)
      continue()
    endif()
    list(REMOVE_DUPLICATES _srcs)
    foreach(_src IN LISTS _srcs)
      if(NOT _src MATCHES "\\$<")
        cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${_tdir} NORMALIZE OUTPUT_VARIABLE _abs)
        set_property(GLOBAL APPEND PROPERTY "_brintovale_src:${_tdir}|${_abs}" ${_t})
      endif()
    endforeach()
  endforeach()
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    get_target_property(_unity ${_t} UNITY_BUILD)
    get_target_property(_mode ${_t} UNITY_BUILD_MODE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR NOT _unity OR (_mode AND NOT _mode STREQUAL "BATCH"))
      continue()
    endif()
    get_target_property(_size ${_t} UNITY_BUILD_BATCH_SIZE)
    get_target_property(_automoc ${_t} AUTOMOC)
    get_target_property(_tdir ${_t} SOURCE_DIR)
    get_target_property(_bdir ${_t} BINARY_DIR)
    get_target_property(_srcs ${_t} SOURCES)
    set(_batch_dir ${_bdir}/${_t}_unity)
    set(_entries)
    if(_automoc AND _type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      set(_mocs ${_bdir}/${_t}_autogen/mocs_compilation.cpp)
      set_source_files_properties(${_mocs} TARGET_DIRECTORY ${_t} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND _entries ${_mocs})
    endif()
    foreach(_src IN LISTS _srcs)
      if(_src MATCHES "\\$<" OR NOT _src MATCHES "\\.(cpp|cxx|cc)$")
        continue()
      endif()
      # A relative name is the target folder's, or its build folder's when generated.
      cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${_tdir} NORMALIZE OUTPUT_VARIABLE _abs)
      get_property(_owners GLOBAL PROPERTY "_brintovale_src:${_tdir}|${_abs}")
      if(NOT EXISTS ${_abs})
        cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${_bdir} NORMALIZE OUTPUT_VARIABLE _abs)
      endif()
      set(_apart FALSE)
      foreach(_prop HEADER_FILE_ONLY SKIP_UNITY_BUILD_INCLUSION EXTERNAL_OBJECT
                    COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(_value ${_abs} TARGET_DIRECTORY ${_t} ${_prop})
        if(_value)
          set(_apart TRUE)
        endif()
      endforeach()
      list(LENGTH _owners _owner_count)
      if(NOT _apart AND _owner_count EQUAL 1)
        list(APPEND _entries ${_abs})
        set_source_files_properties(${_abs} TARGET_DIRECTORY ${_t} PROPERTIES HEADER_FILE_ONLY ON)
      endif()
    endforeach()
    set_target_properties(${_t} PROPERTIES UNITY_BUILD OFF)
    if(NOT _entries)
      continue()
    endif()
    list(LENGTH _entries _count)
    if(NOT _size OR _size LESS 1)
      set(_size ${_count})
    endif()
    set(_index 0)
    set(_in_batch 0)
    set(_text "")
    set(_batches)
    foreach(_abs IN LISTS _entries)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${_abs}" NORMALIZE _generated)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${_abs}" NORMALIZE _in_tree)
      if(_generated)
        file(RELATIVE_PATH _name ${_batch_dir} ${_abs})
      elseif(_in_tree)
        file(RELATIVE_PATH _name ${PROJECT_SOURCE_DIR} ${_abs})
      else()
        set(_name ${_abs})
      endif()
      string(APPEND _text "#include \"${_name}\"\n")
      math(EXPR _in_batch "${_in_batch} + 1")
      math(EXPR _count "${_count} - 1")
      if(_in_batch EQUAL _size OR _count EQUAL 0)
        set(_batch ${_batch_dir}/unity_${_index}_cxx.cxx)
        file(CONFIGURE OUTPUT ${_batch} CONTENT "// unity batch ${_index} of ${_t}\n${_text}")
        list(APPEND _batches ${_batch})
        math(EXPR _index "${_index} + 1")
        set(_in_batch 0)
        set(_text "")
      endif()
    endforeach()
    set_source_files_properties(${_batches} TARGET_DIRECTORY ${_t} PROPERTIES SKIP_AUTOGEN ON)
    target_sources(${_t} PRIVATE ${_batches})
    target_include_directories(${_t} BEFORE PRIVATE ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()

# brintovale_module(<target> NAME <file name without lib/.so> FRONT <library> [LIBS <libraries...>])
# A feature module (see Platform/Core/LoadableModule.h): the sources of the calling
# folder as a shared object loaded on first use, written to the build tree's module
# folder and installed to <libdir>/brintovale as component NAME. Whatever links the
# front library that loads it builds the module too (the application, tests, benchmarks).
function(brintovale_module target)
  cmake_parse_arguments(A "" "NAME;FRONT" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${target} MODULE ${_srcs})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME brintovale-${A_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib/brintovale
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  brintovale_automoc_if_needed(${target} ${_srcs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE Qt6::Core ${A_LIBS})
  target_compile_options(${target} PRIVATE ${BRINTOVALE_WARNINGS} -pthread)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  add_dependencies(${A_FRONT} ${target})
  include(GNUInstallDirs)
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/brintovale COMPONENT ${A_NAME})
endfunction()
