# Build conventions shared by every library, program and test of Tavrin.

# The build tree has the shape of an installation: bin/ for the programs the operator and the
# controller start, libexec/tavrin/ for helper programs, share/tavrin/ for resources.
set(TAVRIN_BIN_DIR "${CMAKE_BINARY_DIR}/bin")
set(TAVRIN_HELPER_DIR "${CMAKE_BINARY_DIR}/libexec/tavrin")
set(TAVRIN_RESOURCE_DIR "${CMAKE_BINARY_DIR}/share/tavrin")
set(TAVRIN_GST_PLUGIN_DIR "${CMAKE_BINARY_DIR}/lib/tavrin/gstreamer-1.0")
file(MAKE_DIRECTORY "${TAVRIN_BIN_DIR}" "${TAVRIN_HELPER_DIR}" "${TAVRIN_RESOURCE_DIR}")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${TAVRIN_BIN_DIR}")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")

include(GNUInstallDirs)

find_program(TAVRIN_CCACHE ccache)
if(TAVRIN_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${CMAKE_SOURCE_DIR};CCACHE_NOHASHDIR=1;${TAVRIN_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_C_COMPILER_LAUNCHER}")
endif()

add_compile_options(-Wall -Wextra)
# Q_SIGNALS/Q_SLOTS/Q_EMIT only: GLib and GStreamer headers use "signals" as a name.
add_compile_definitions(QT_NO_KEYWORDS)
if(TAVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
set(TAVRIN_IS_CLANG OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(TAVRIN_IS_CLANG ON)
endif()

# In the test configuration (clang, sanitizers, tests) the libraries a fuzz target links carry
# libFuzzer's coverage instrumentation, so the fuzzer sees the branches of the readers it feeds.
# Other programs linking them get the sanitizer runtime's empty coverage hooks.
set(TAVRIN_FUZZ_INSTRUMENTATION OFF)
if(TAVRIN_IS_CLANG AND TAVRIN_SANITIZE AND TAVRIN_BUILD_TESTS)
  set(TAVRIN_FUZZ_INSTRUMENTATION ON)
endif()

# tavrin_instrument_for_fuzzing(<target> ...): the Tavrin libraries among the targets and
# everything they link, each instrumented once.
function(tavrin_instrument_for_fuzzing)
  if(NOT TAVRIN_FUZZ_INSTRUMENTATION)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY TAVRIN_LIBRARIES)
  get_property(done GLOBAL PROPERTY TAVRIN_FUZZ_INSTRUMENTED)
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending library)
    if(library IN_LIST done OR NOT library IN_LIST libraries)
      continue()
    endif()
    list(APPEND done ${library})
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
    get_target_property(links ${library} LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  set_property(GLOBAL PROPERTY TAVRIN_FUZZ_INSTRUMENTED ${done})
endfunction()

# Adds every direct subdirectory of DIR that has a CMakeLists.txt, in name order.
function(tavrin_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
       "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt")
      add_subdirectory("${dir}/${child}")
    endif()
  endforeach()
endfunction()

# tavrin_add_library(<name> [SOURCES ...] [DEPENDS ...] [PRIVATE_DEPENDS ...])
# One static library per subsystem role; headers are included as "<role>/<file>.h" from the
# parent of the library's folder. Without SOURCES the library is every .cpp and .h of its folder.
function(tavrin_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
         "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  endif()
  get_filename_component(parent "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
  set(compiled ${ARG_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.cpp$")
  if(NOT compiled)
    # A role whose folder has no sources yet still answers its include path and dependencies.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${parent}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${parent}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY TAVRIN_LIBRARIES ${name})
endfunction()

# tavrin_add_helper_program(<name> SOURCES ... [DEPENDS ...]): a program the controller starts,
# placed in libexec/tavrin.
function(tavrin_add_helper_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TAVRIN_HELPER_DIR}")
  install(TARGETS ${name} RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/tavrin")
endfunction()

# tavrin_add_program(<name> SOURCES ... [DEPENDS ...]): a program in bin/.
function(tavrin_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
  install(TARGETS ${name} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endfunction()
