# Writes OUTPUT, the commit the tree at SOURCE_DIR is at, for `secpei
# --version`. Run at every build rather than at configure time, so that a
# commit made since configuring is the one named; the file is rewritten only
# when the commit or the state of the tree changed, so nothing relinks
# otherwise.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P BuildVersion.cmake
set(commit "")
set(modified false)
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rev_parse ERROR_QUIET)
  if(NOT rev_parse EQUAL 0)
    set(commit "")
  else()
    # Untracked files (build folders, findings) are no change to the source.
    # No optional locks: a build must never hold the index lock that a git
    # command run meanwhile needs.
    execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
                            --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND NOT changes STREQUAL "")
      set(modified true)
    endif()
  endif()
endif()

set(text "// Written by cmake/BuildVersion.cmake at build time.
#include \"BuildVersion.h\"

namespace secpei {

const BuildVersion kBuildVersion = {\"${commit}\", ${modified}};

} // namespace secpei
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
