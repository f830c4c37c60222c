# Host libraries are built twice: plainly for the tool and its benchmarks, and
# with AddressSanitizer and UBSan (suffix _san) for the unit tests. The
# sanitized variant is built only when something links it (the tests, the
# fuzz targets), never by `all`, so `make run` and `make build` skip it.
set(SCP_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
# -O1, the level the sanitizers' own documentation advises for them: a
# template-heavy test file compiles in about 30 % less time than at -O2.
set(SCP_SANITIZE_COMPILE_FLAGS -O1)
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

# scp_library(NAME SOURCES ... [LINK ...] [VARIANT_LINK ...] [INCLUDE ...])
# VARIANT_LINK names our own libraries: NAME_san links their _san variants.
function(scp_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;VARIANT_LINK;INCLUDE" ${ARGN})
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
    if(variant STREQUAL "_san")
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
      target_compile_options(${target} PUBLIC ${SCP_SANITIZE_FLAGS} ${SCP_SANITIZE_COMPILE_FLAGS})
      target_link_options(${target} PUBLIC ${SCP_SANITIZE_FLAGS})
    endif()
  endforeach()
endfunction()
