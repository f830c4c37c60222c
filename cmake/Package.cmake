# The module's deliverables beside the image: the DEPEX, the FFS file, the
# UI name and the binary-module description (from its template), written by
# scp_package (tools/package/), which reads each back before writing it.
set(SCP_FFS ${PROJECT_BINARY_DIR}/SecurityConfigPei.ffs)
set(SCP_DEPEX ${PROJECT_BINARY_DIR}/SecurityConfigPei.depex)
set(SCP_UI ${PROJECT_BINARY_DIR}/SecurityConfigPei.ui)
set(SCP_INF ${PROJECT_BINARY_DIR}/SecurityConfigPei.inf)
set(SCP_DEC ${PROJECT_BINARY_DIR}/SecurityConfigPei.dec)
set(scp_inf_template ${PROJECT_SOURCE_DIR}/SecurityConfigPei/SecurityConfigPei.inf.in)
set(scp_dec_template ${PROJECT_SOURCE_DIR}/SecurityConfigPei/SecurityConfigPei.dec.in)

add_custom_command(
  OUTPUT ${SCP_FFS} ${SCP_DEPEX} ${SCP_UI} ${SCP_INF} ${SCP_DEC}
  COMMAND ${SCP_PACKAGE_COMMAND} ${SCP_IMAGE} ${scp_inf_template} ${scp_dec_template}
          ${PROJECT_BINARY_DIR}
  DEPENDS ${SCP_IMAGE} ${scp_inf_template} ${scp_dec_template}
          $<$<NOT:$<BOOL:${SCP_PREBUILT_IMAGE_TOOLS}>>:scp_package>
  COMMENT "FFS file, DEPEX, binary-module description and package declaration of the image"
  VERBATIM)
add_custom_target(module_package ALL DEPENDS ${SCP_FFS} ${SCP_DEPEX} ${SCP_UI} ${SCP_INF} ${SCP_DEC})
