# Host libraries are built twice: plainly for the tool and its benchmarks, and
# with AddressSanitizer and UBSan (suffix _san) for the unit tests. The
# sanitized variant is built only when something links it (the tests, the
# fuzz targets), never by `all`, so `make run` and `make build` skip it.
set(SCP_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
# -O1, the level the sanitizers' own documentation advises for them: a
# template-heavy test file compiles in about 30 % less time than at -O2.
# -g1 whatever the tool's build leaves out (cmake/ToolBuild.cmake): the
# sanitizers' reports and a debugger in a failing test get functions and
# lines, and a test file compiles in about a quarter less time than with
# the full -g (no local variables or types). It reaches the tests through
# the variant's public options.
set(SCP_SANITIZE_COMPILE_FLAGS -O1 -g1)
# gcov would count the checks the sanitizers insert as branches of the
# module's own; a coverage build goes without them. A fuzzing service picks
# one sanitizer per build in CFLAGS, which ours must not add to.
if(SECPEI_COVERAGE OR SECPEI_FUZZ_FLAGS_FROM_ENVIRONMENT)
  set(SCP_SANITIZE_FLAGS)
endif()
# A fuzz build runs its code millions of times and is built once: it keeps
# the build type's optimisation.
if(SECPEI_COVERAGE OR SECPEI_FUZZ_TARGETS)
  set(SCP_SANITIZE_COMPILE_FLAGS)
endif()

# What the tool's own targets (the plain variant, the programs) compile with
# beyond the build type: cmake/ToolBuild.cmake sets it up for the main build;
# the fuzzing build keeps its own flags and has none of it.
# scp_tool_target(TARGET [NO_PCH]): NO_PCH for the module's own sources,
# whose language (C++17, no exceptions) the tool's headers are not built for.
set(SCP_TOOL_COMPILE_FLAGS)
set(SCP_TOOL_UNITY_BATCH)
function(scp_tool_target target)
  cmake_parse_arguments(ARG "NO_PCH" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${SCP_TOOL_COMPILE_FLAGS})
  if(TARGET scp_tool_pch AND NOT ARG_NO_PCH)
    target_precompile_headers(${target} REUSE_FROM scp_tool_pch)
    if(SCP_TOOL_COMPILER_LAUNCHER)
      set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${SCP_TOOL_COMPILER_LAUNCHER}")
    endif()
  endif()
endfunction()

# scp_library(NAME SOURCES ... [LINK ...] [VARIANT_LINK ...] [INCLUDE ...]
#             [NO_PCH] [NO_UNITY])
# VARIANT_LINK names our own libraries: NAME_san links their _san variants.
# The plain variant may be compiled in batches of sources (a unity build);
# the sanitized variant compiles each source alone, without the precompiled
# headers, so `make test` still sees a source that leans on another's
# includes or declarations. NO_UNITY for sources that give one name two
# meanings at file scope.
function(scp_library name)
  cmake_parse_arguments(ARG "NO_PCH;NO_UNITY" "" "SOURCES;LINK;VARIANT_LINK;INCLUDE" ${ARGN})
  set(tool_options)
  if(ARG_NO_PCH)
    set(tool_options NO_PCH)
  endif()
  foreach(variant "" "_san")
    set(target ${name}${variant})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${ARG_INCLUDE})
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    set(deps)
    foreach(dep ${ARG_VARIANT_LINK})
      list(APPEND deps ${dep}${variant})
    endforeach()
    target_link_libraries(${target} PUBLIC ${deps} ${ARG_LINK})
    if(variant STREQUAL "")
      scp_tool_target(${target} ${tool_options})
      if(SCP_TOOL_UNITY_BATCH AND NOT ARG_NO_UNITY)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                              UNITY_BUILD_BATCH_SIZE ${SCP_TOOL_UNITY_BATCH})
      endif()
    else()
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON UNITY_BUILD OFF)
      target_compile_options(${target} PUBLIC ${SCP_SANITIZE_FLAGS} ${SCP_SANITIZE_COMPILE_FLAGS})
      target_link_options(${target} PUBLIC ${SCP_SANITIZE_FLAGS})
    endif()
  endforeach()
endfunction()
