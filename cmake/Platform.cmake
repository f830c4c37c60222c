# The platform that judges the module (Platform/SecurityConfigPlatformPkg),
# built in the EDK II tree of cmake/Edk2.cmake by scripts/platform-build.sh
# from the bundle's files as they ship. Rebuilt when any input changes: the
# platform package, the bundle files, the EDK II tree, the script or the
# scenario blob's format; otherwise nothing runs. Leaves SCP_PLATFORM_DIR
# (the firmware and platform.json) and the target `platform`.
set(SCP_PLATFORM_DIR ${PROJECT_BINARY_DIR}/platform)
set(SCP_PLATFORM_MANIFEST ${SCP_PLATFORM_DIR}/platform.json)

if(SCP_EDK2_SOURCE)
  file(GLOB_RECURSE scp_platform_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Platform/*)
  add_custom_command(
    OUTPUT ${SCP_PLATFORM_MANIFEST}
    BYPRODUCTS ${SCP_PLATFORM_DIR}/SecurityConfigPlatform_CODE.fd
               ${SCP_PLATFORM_DIR}/SecurityConfigPlatform_VARS.fd
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/platform-build.sh ${PROJECT_BINARY_DIR}
    DEPENDS ${scp_platform_sources} ${SCP_INF} ${SCP_DEC} ${SCP_IMAGE} ${SCP_DEPEX} ${SCP_UI}
            ${PROJECT_SOURCE_DIR}/scripts/platform-build.sh
            ${PROJECT_SOURCE_DIR}/tools/ovmf/ScenarioBlobFormat.h
            ${PROJECT_BINARY_DIR}/edk2/tree.stamp edk2_tree module_package
    COMMENT "EDK II platform build (SecurityConfigPlatformPkg, DEBUG)"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(platform ALL DEPENDS ${SCP_PLATFORM_MANIFEST})
else()
  add_custom_target(platform
    COMMAND ${CMAKE_COMMAND} -E echo "platform: skipped: no EDK II source (EDK2_SOURCE=DIR|TARBALL)")
endif()
