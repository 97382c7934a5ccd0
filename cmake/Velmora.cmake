# Helpers shared by every folder's CMakeLists.txt.

# Warning flags for our own targets.
function(velmora_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wnon-virtual-dtor>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wshadow=local>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
  if(VELMORA_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# velmora_unity(<target>)
# A unity (jumbo) build of the target when VELMORA_UNITY_BUILD is on: its sources are compiled
# VELMORA_UNITY_BATCH_SIZE at a time as one file (by default all of them), so the headers they
# share (Qt, FFmpeg, the standard library) are read once a library, not once a file. Against
# batches of eight, a whole library as one file took a cold build's libraries from 968 to 698
# CPU-s (ui/midnight 89 to 33, studio recording 96 to 47) and the tsa analysis of a library to
# a third; the test programs link the same shared libraries as before (--as-needed), and a
# changed source costs its library's whole file (up to about a minute of CPU). Sources with
# compile options of their own stay apart (CMake leaves them out). Names local to one file
# must therefore be unique within the target: no two files of one target may define
# file-local helpers of the same name.
function(velmora_unity target)
  if(VELMORA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH_SIZE})
    # GCC warns when a type defined in an included file has a member of a file-local type:
    # meant for headers, it would flag every such type of the sources a batch includes.
    target_compile_options(${target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  endif()
endfunction()

# velmora_library(NAME DIR <folder>... [LIBS ...] [PRIVATE_LIBS ...])
# A static library of every .cpp and .c file directly in the folders. PRIVATE_LIBS are for the
# library's own sources only: their headers stay out of reach of the layers above.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DIR;LIBS;PRIVATE_LIBS" ${ARGN})
  set(sources "")
  foreach(dir ${ARG_DIR})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    # A folder's test files (tests/support has its own) are programs of velmora_tests(), not
    # part of the library: compiled into it they cost a second compile, and an archive member
    # with test registrations would run its tests in any program that took it.
    list(FILTER dir_sources EXCLUDE REGEX "Tests\\.cpp$")
    list(APPEND sources ${dir_sources})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    if(ARG_PRIVATE_LIBS)
      target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_LIBS})
    endif()
    velmora_warnings(${name})
    velmora_unity(${name})
    # Each function and datum in a section of its own, so that a test program's link can drop
    # what it does not call (velmora_test_target): a unity library is one object, and without
    # this every program that calls one of its functions would take all its code and every
    # shared library that code calls.
    target_compile_options(${name} PRIVATE -ffunction-sections -fdata-sections)
  else()
    # A folder with headers only (or none yet) still gives its dependents the include path.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# How the test programs and the stand-in programs (each started many times a run) are linked.
# A static library hands its users every shared library it may need (FFmpeg's whole stack,
# PipeWire, SRT, ...); such a program records only those its code calls (--as-needed), so it
# does not load and bind a hundred libraries it never uses on each of the suite's starts.
# "The code it calls" is meant literally only by lld: with --gc-sections it records a shared
# library only when a section it keeps calls it. mold and GNU ld count the calls of the
# sections they drop as well, and a library is one unity object: a test of one media helper
# took the whole media road and FFmpeg's 130 libraries, whose binding was most of its start.
set(VELMORA_TEST_LINK_OPTIONS LINKER:--as-needed LINKER:--gc-sections)
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VELMORA_HAS_LLD)
if(VELMORA_HAS_LLD)
  list(APPEND VELMORA_TEST_LINK_OPTIONS -fuse-ld=lld)
endif()

# What every test program shares: GoogleTest, the source and build folders, our warnings.
function(velmora_test_target target)
  # The standard library comes first: under C++20 every object carries its own copies of the
  # std::string members, and GoogleTest's calls to them would otherwise be answered by whichever
  # archive member comes first, pulling in that member's code and libraries (a media fixture's,
  # with FFmpeg) into programs that never use them.
  target_link_libraries(${target} PRIVATE stdc++ GTest::gtest_main Threads::Threads velmora_test_clock)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  velmora_warnings(${target})
  # Every test reuses one precompiled header, which GCC accepts only under the same settings:
  # position-independent like Qt's code, and with the _REENTRANT that PipeWire's flags bring.
  # Should another library's flags differ, the test reads the headers instead (a warning, not
  # a failed build).
  target_compile_options(${target} PRIVATE -fPIC -Wno-error=invalid-pch)
  target_compile_definitions(${target} PRIVATE _REENTRANT)
  # Clang refuses (an error, not a warning) a header precompiled without the -pthread that a
  # test then gets from a library's flags (gio's, for the keyring and app tests): every test
  # and the header itself are compiled with it there. GCC's header only needs _REENTRANT.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:Clang>:-pthread>)
  # A test file is glue around the libraries, which stay optimised: compiled without
  # optimisation it costs about half as much, and the tests are most of a cold build.
  # The shared precompiled header gets the same flag, as GCC requires.
  target_compile_options(${target} PRIVATE -O0)
  # Nor does the everyday build keep the tests' line tables (the libraries keep theirs): they
  # are a tenth of a test file's compile time. The sanitizer build (Debug) keeps them, for the
  # lines of its reports.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g0>)
  # GCC collects its garbage once its heap passes 128 MB: a test program's file (one source
  # for a whole folder, about 1 GB of the compiler's memory at most) spent a tenth of its
  # time collecting. Collecting first at 512 MB, then only after the heap grew by four times
  # what survived: 47.1 to 41.9 CPU-s for tests/control's unit program (peak 943 to 1154 MB),
  # 29.1 to 26.5 for tests/base's. The libraries keep the default: optimising, they allocate
  # far more.
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-expand=400 --param=ggc-min-heapsize=524288>)
  # Only the shared libraries its code calls (VELMORA_TEST_LINK_OPTIONS).
  target_link_options(${target} PRIVATE ${VELMORA_TEST_LINK_OPTIONS})
  # A program ctest starts each test through (scripts/test-cost measures what each test costs).
  if(VELMORA_TEST_LAUNCHER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${VELMORA_TEST_LAUNCHER}")
  endif()
endfunction()

# GoogleTest and the standard library headers every test includes, compiled once
# and reused by each test program (they are most of a small test file's compile time).
# The JSON library a third of the tests reach through our headers stays out: with it the
# header cost the other tests 2-4 s of CPU each and saved the JSON users about as much.
# Nor does a second header with Qt's for the Qt test programs pay: at twice the size (212 MB),
# loading it cost ten sampled Qt test files 5 % more CPU than reading Qt's headers did (user
# time 2 % less, system time a third more; the widget-heavy files saved up to 13 %, the
# lighter ones lost up to 73 %), before the 20 CPU-seconds of building it.
function(velmora_test_pch)
  if(TARGET velmora_test_pch)
    return()
  endif()
  set(main ${PROJECT_BINARY_DIR}/velmora_test_pch_main.cpp)
  file(WRITE ${main}.in "int main() { return 0; }\n")
  configure_file(${main}.in ${main} COPYONLY)
  add_executable(velmora_test_pch ${main})
  velmora_test_target(velmora_test_pch)
  target_precompile_headers(velmora_test_pch PRIVATE
    <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <span> <string> <string_view> <thread> <vector>)
endfunction()

# velmora_tests(DIR <folder> [SERIAL] [SERIAL_FILES <names>] [ONE_PROCESS_FILES <names>] [LIBS ...])
# One test program per *Tests.cpp in <folder>. Files named *IntegrationTests.cpp get the
# "integration" label (they start services); every other file gets "unit". SERIAL: the
# folder's tests judge real-time delivery (frame pacing, sound against picture at the
# devices, echo cancelled through a live sound server) and run with no other test beside them,
# so the rest of the suite cannot starve them; SERIAL_FILES names such files of a folder.
# SCENARIO_FILES <names>: those files' tests run the whole app with a stack of its own (minutes
# each): they start first, and where ctest is given scripts/test's resource file, only as many
# run at once as it has "scenario" slots, beside any other test.
# ONE_PROCESS_FILES: programs run whole as one test (their set-up costs more than their tests;
# each test still starts from a clean fixture); every other program runs one process a test.
# UNIT_PROGRAM: the folder's unit files (not integration, serial or one-process ones) build as
# one program, test_<folder>_UnitTests, compiled as one source: the headers a folder's tests
# share are then read once, not once a file (a sixth of the compile time in ui/midnight), and
# one link replaces many. Each test is still discovered and run in a process of its own.
# Files in it must not define two file-local helpers of the same name.
# INTEGRATION_PROGRAM: likewise the folder's integration files (not serial, scenario or
# one-process ones, nor APART_FILES) build as one program, test_<folder>_IntegrationTests, and
# a folder's SCENARIO_FILES (when there are two or more) as one, test_<folder>_ScenarioTests:
# per file, such a program read the same Qt, fixture and stand-in headers again (about 10 s of
# CPU a file in tests/app). Their tests keep their labels and properties and still run one
# process a test, so a program's other files cost a test nothing but their static set-up.
# APART_FILES <names>: integration files that keep a program of their own: one with a main or
# a global test environment (it would run for every test of the merged program), or a static
# that starts something.
function(velmora_tests)
  cmake_parse_arguments(ARG "SERIAL;UNIT_PROGRAM;INTEGRATION_PROGRAM" "DIR"
    "LIBS;SERIAL_FILES;ONE_PROCESS_FILES;SCENARIO_FILES;APART_FILES" ${ARGN})
  velmora_test_pch()
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/*Tests.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${ARG_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  if(NOT ARG_SERIAL)
    set(unit_sources "")
    set(integration_sources "")
    set(scenario_sources "")
    foreach(source ${test_sources})
      get_filename_component(test_name ${source} NAME_WE)
      if(test_name IN_LIST ARG_SERIAL_FILES OR test_name IN_LIST ARG_ONE_PROCESS_FILES
         OR test_name IN_LIST ARG_APART_FILES)
        continue()
      elseif(test_name IN_LIST ARG_SCENARIO_FILES)
        list(APPEND scenario_sources ${source})
      elseif(test_name MATCHES "IntegrationTests$")
        list(APPEND integration_sources ${source})
      else()
        list(APPEND unit_sources ${source})
      endif()
    endforeach()
    if(ARG_UNIT_PROGRAM AND unit_sources)
      list(REMOVE_ITEM test_sources ${unit_sources})
      velmora_test_program(test_${prefix}_UnitTests ${prefix} "${unit_sources}" "${ARG_LIBS}" LABELS unit)
    endif()
    list(LENGTH integration_sources integration_count)
    if(ARG_INTEGRATION_PROGRAM AND integration_count GREATER 1)
      list(REMOVE_ITEM test_sources ${integration_sources})
      velmora_test_program(test_${prefix}_IntegrationTests ${prefix} "${integration_sources}" "${ARG_LIBS}"
        LABELS integration)
    endif()
    list(LENGTH scenario_sources scenario_count)
    if(scenario_count GREATER 1)
      list(REMOVE_ITEM test_sources ${scenario_sources})
      # The properties of a scenario file's own program (below).
      velmora_test_program(test_${prefix}_ScenarioTests ${prefix} "${scenario_sources}" "${ARG_LIBS}"
        LABELS integration COST 10000 RESOURCE_GROUPS scenario:1)
    endif()
  endif()
  foreach(source ${test_sources})
    get_filename_component(test_name ${source} NAME_WE)
    set(target "test_${prefix}_${test_name}")
    set_property(GLOBAL PROPERTY VELMORA_TEST_PROGRAM_${target} ${target})
    add_executable(${target} ${source})
    velmora_test_target(${target})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
    set(serial)
    if(ARG_SERIAL OR test_name IN_LIST ARG_SERIAL_FILES)
      set(serial RUN_SERIAL TRUE)
    elseif(test_name IN_LIST ARG_SCENARIO_FILES)
      # The app scenarios are the suite's longest tests (together about 940 s on two cores):
      # they start before any other test, else a clean clone (ctest has no costs yet, and
      # starts tests in the order it knows) reaches them late and the suite waits on its last
      # ones. A COST of our own also wins over what ctest measures, so they stay first. Each
      # runs a whole app, its encoder and its stack: a few at a time (the resource slots), so
      # that a small machine's cores are not all theirs.
      set(serial COST 10000 RESOURCE_GROUPS scenario:1)
    endif()
    if(test_name MATCHES "IntegrationTests$")
      set(label integration)
    else()
      set(label unit)
    endif()
    if(test_name IN_LIST ARG_ONE_PROCESS_FILES)
      # One test run of the whole program: its costly set-up (a display server and the
      # application on it, say) is made once, not once per test.
      add_test(NAME ${test_name} COMMAND ${target})
      set_tests_properties(${test_name} PROPERTIES LABELS ${label} ${serial})
    else()
      gtest_discover_tests(${target}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${label} ${serial})
    endif()
  endforeach()
endfunction()

# velmora_test_program(<target> <folder prefix> <sources> <libraries> <test properties>...)
# One program of several test files of a folder, compiled as one source (velmora_tests()).
function(velmora_test_program target prefix sources libs)
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  velmora_test_target(${target})
  # GCC warns when a type defined in an included file derives from a file-local one: meant
  # for headers shared between sources, it would flag every fixture of the included files.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  target_link_libraries(${target} PRIVATE ${libs})
  target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${ARGN})
  foreach(source ${sources})
    get_filename_component(test_name ${source} NAME_WE)
    set_property(GLOBAL PROPERTY VELMORA_TEST_PROGRAM_test_${prefix}_${test_name} ${target})
  endforeach()
endfunction()

# velmora_test_program_of(<out> test_<folder>_<File>)
# The program that holds one test file: its own, or the folder's unit, integration or scenario
# program (which the file's own name does not name).
function(velmora_test_program_of out file_target)
  get_property(program GLOBAL PROPERTY VELMORA_TEST_PROGRAM_${file_target})
  if(NOT program)
    message(FATAL_ERROR "no test file makes ${file_target}")
  endif()
  set(${out} ${program} PARENT_SCOPE)
endfunction()

# velmora_test_link(test_<folder>_<File> <libraries>...)
# Links what one test file needs into the program that holds it: its own, or its folder's unit
# program (which the file's own name does not name).
function(velmora_test_link file_target)
  velmora_test_program_of(program ${file_target})
  target_link_libraries(${program} PRIVATE ${ARGN})
endfunction()

# velmora_test_depends(test_<folder>_<File> <targets>...)
# Programs one test file starts, built before whichever program holds it.
function(velmora_test_depends file_target)
  velmora_test_program_of(program ${file_target})
  add_dependencies(${program} ${ARGN})
endfunction()

# velmora_test_definitions(test_<folder>_<File> <NAME=value>...)
# Definitions one test file reads, given to whichever program holds it (so each name must be
# one that no other file of that program reads).
function(velmora_test_definitions file_target)
  velmora_test_program_of(program ${file_target})
  target_compile_definitions(${program} PRIVATE ${ARGN})
endfunction()

# velmora_collect_targets(<out> <source folder>)
# Every build target defined in the folder and the folders below it.
function(velmora_collect_targets out dir)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    velmora_collect_targets(sub_found ${sub})
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# velmora_npm_fetch(<folder> <package@version>...)
# Fetches pinned npm packages into <folder> of the build tree at configure time, once per
# set of pins (a stamp in the folder remembers which), so no test installs anything while it
# runs. Without npm or the registry it warns and the folder stays as it was: the tests that
# need a package see it missing and skip, saying why. The folders are fetched together at the
# end of the configure (nothing in it reads them): each fetch mostly waits on the registry,
# and one after the other they took 46 s of a clean clone's configure.
function(velmora_npm_fetch folder)
  set(stamp ${folder}/packages.txt)
  set(wanted "${ARGN}")
  set(have "")
  if(EXISTS ${stamp})
    file(READ ${stamp} have)
  endif()
  if(have STREQUAL wanted)
    return()
  endif()
  find_program(VELMORA_NPM npm)
  if(NOT VELMORA_NPM)
    message(WARNING "npm is not installed: ${ARGN} not fetched; the tests that need them will skip")
    return()
  endif()
  get_property(queued GLOBAL PROPERTY VELMORA_NPM_FOLDERS)
  if(NOT queued)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmora_npm_fetch_queued)
  endif()
  set_property(GLOBAL APPEND PROPERTY VELMORA_NPM_FOLDERS ${folder})
  set_property(GLOBAL PROPERTY VELMORA_NPM_PACKAGES_${folder} ${wanted})
endfunction()

# The fetches velmora_npm_fetch() queued, run at once: execute_process() starts its commands
# side by side (as a pipeline, so each npm's own output goes to /dev/null, not to the next).
function(velmora_npm_fetch_queued)
  get_property(folders GLOBAL PROPERTY VELMORA_NPM_FOLDERS)
  set(commands "")
  foreach(folder ${folders})
    get_property(packages GLOBAL PROPERTY VELMORA_NPM_PACKAGES_${folder})
    list(APPEND commands COMMAND sh -c "exec \"$0\" \"$@\" >/dev/null" ${VELMORA_NPM} install
         --prefix ${folder} --no-audit --no-fund --no-save --loglevel=error ${packages})
  endforeach()
  execute_process(${commands} RESULTS_VARIABLE results OUTPUT_QUIET ERROR_VARIABLE error TIMEOUT 600)
  foreach(folder result IN ZIP_LISTS folders results)
    get_property(packages GLOBAL PROPERTY VELMORA_NPM_PACKAGES_${folder})
    if(result EQUAL 0)
      file(WRITE ${folder}/packages.txt "${packages}")
    else()
      message(WARNING "npm could not fetch ${packages} (${result}): ${error}")
    endif()
  endforeach()
endfunction()

# velmora_pkg_modules(<prefix> <modules>...)
# PkgConfig::<prefix>, the imported target of pkg-config's modules, as pkg_check_modules makes
# it (REQUIRED). The same modules are looked up once per configure: a dozen folders each asked
# pkg-config for libsystemd or libpipewire (about ten runs a look-up, a third of a fresh
# configure), now one global target serves them all and each folder's name is an alias of it.
function(velmora_pkg_modules prefix)
  string(MAKE_C_IDENTIFIER "VELMORA_PKG_${ARGN}" shared)
  if(NOT TARGET PkgConfig::${shared})
    pkg_check_modules(${shared} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
  if(TARGET PkgConfig::${prefix})
    get_target_property(aliased PkgConfig::${prefix} ALIASED_TARGET)
    if(NOT aliased STREQUAL "PkgConfig::${shared}")
      message(FATAL_ERROR "PkgConfig::${prefix} names other modules than ${ARGN}")
    endif()
    return()
  endif()
  add_library(PkgConfig::${prefix} ALIAS PkgConfig::${shared})
endfunction()
