# The EDK II tree the platform is built in, with its BaseTools, prepared
# under the build folder by scripts/edk2-tree.sh (which does nothing when the
# tree there already came from the same source). EDK2_SOURCE names a tarball
# of the tag or a checkout of it; by default the tarball beside the
# repository. Leaves
#   SCP_EDK2_SOURCE         the source, or empty where there is none
#   SCP_EDK2_TREE           the tree (also the WORKSPACE of a build in it)
#   SCP_EDK2_BASETOOLS_BIN  GenFv, GenFw, GenFfs, VolInfo, ...
#   SCP_EDK2_ENV            a file to source before running `build`
# and the target edk2_tree, which everything using them depends on. Where
# the source is absent nothing is added and what needs it skips.

set(EDK2_SOURCE "$ENV{EDK2_SOURCE}" CACHE STRING
    "EDK II source: a tarball of edk2-stable202508.01 or a checkout of it (default: ../shared/edk2/)")
set(scp_edk2_default_source
    ${PROJECT_SOURCE_DIR}/../shared/edk2/edk2-stable202508.01-subset.tar.xz)
if(EDK2_SOURCE)
  get_filename_component(SCP_EDK2_SOURCE ${EDK2_SOURCE} ABSOLUTE)
else()
  get_filename_component(SCP_EDK2_SOURCE ${scp_edk2_default_source} ABSOLUTE)
endif()
if(NOT EXISTS ${SCP_EDK2_SOURCE})
  message(STATUS "No EDK II source at ${SCP_EDK2_SOURCE}: the platform and its tests skip")
  set(SCP_EDK2_SOURCE "")
endif()

set(SCP_EDK2_TREE ${PROJECT_BINARY_DIR}/edk2/tree)
set(SCP_EDK2_BASETOOLS_BIN ${SCP_EDK2_TREE}/BaseTools/Source/C/bin)
set(SCP_EDK2_ENV ${PROJECT_BINARY_DIR}/edk2/env.sh)

if(SCP_EDK2_SOURCE)
  # Always run: the script decides from the source's identity, in well under
  # a second when nothing changed.
  add_custom_target(edk2_tree ALL
    COMMAND ${CMAKE_COMMAND} -E env EDK2_SOURCE=${SCP_EDK2_SOURCE}
            bash ${PROJECT_SOURCE_DIR}/scripts/edk2-tree.sh ${PROJECT_BINARY_DIR}
    BYPRODUCTS ${SCP_EDK2_ENV} ${PROJECT_BINARY_DIR}/edk2/tree.stamp
    COMMENT "EDK II tree and BaseTools"
    USES_TERMINAL
    VERBATIM)
endif()
