# The harness PEIM that stands in for a scenario's platform under the real
# PEI core: IA-32 test code built with the image's toolchain, but with a
# link script of its own (it runs from RAM and keeps writable data).
# Leaves SCP_HARNESS (the PE32 image).

set(SCP_HARNESS ${PROJECT_BINARY_DIR}/ovmf/ScenarioHarnessPei.efi)
set(scp_harness_dir ${PROJECT_BINARY_DIR}/ovmf/harness)
set(scp_harness_source_dir ${PROJECT_SOURCE_DIR}/tools/ovmf/harness)
set(scp_harness_sources
  HarnessEntry.cpp HarnessBlob.cpp HarnessLog.cpp FwCfg.cpp PcdRecorder.cpp VariableStandIn.cpp
  VariableCalls.cpp RegisterStandIn.cpp ScopedServices.cpp ModuleWatch.cpp HarnessRuntime.cpp
  CallTrace.cpp)
set(scp_harness_headers
  ${scp_harness_source_dir}/HarnessLog.h ${scp_harness_source_dir}/HarnessPi.h
  ${scp_harness_source_dir}/HarnessState.h ${scp_harness_source_dir}/FwCfg.h
  ${scp_harness_source_dir}/PortIo.h ${scp_harness_source_dir}/CallTrace.h
  ${PROJECT_SOURCE_DIR}/tools/ovmf/ScenarioBlobFormat.h)

set(scp_harness_flags
  -std=c++17 -m32 -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-stack-protector
  -fno-asynchronous-unwind-tables -mno-sse -mno-mmx -O2 -Wall -Wextra -Werror
  -I${PROJECT_SOURCE_DIR}/Include -I${PROJECT_SOURCE_DIR}/tools/ovmf -I${scp_harness_source_dir})

set(scp_harness_objects)
foreach(source ${scp_harness_sources})
  get_filename_component(stem ${source} NAME_WE)
  set(object ${scp_harness_dir}/${stem}.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${scp_harness_dir}
    COMMAND ${SCP_IA32_CXX} ${scp_harness_flags} -c ${scp_harness_source_dir}/${source} -o ${object}
    DEPENDS ${scp_harness_source_dir}/${source} ${scp_harness_headers}
    COMMENT "IA-32 harness ${source}"
    VERBATIM)
  list(APPEND scp_harness_objects ${object})
endforeach()

add_custom_command(
  OUTPUT ${SCP_HARNESS}
  COMMAND ${SCP_IA32_LD} -m i386pe -T ${scp_harness_source_dir}/Harness.lds --subsystem 11
          --image-base 0x00400000 --file-alignment 0x20 --section-alignment 0x20 --dynamicbase
          -e HarnessPeiEntry --orphan-handling=error --no-insert-timestamp --strip-all
          ${scp_harness_objects} -o ${SCP_HARNESS}
  DEPENDS ${scp_harness_objects} ${scp_harness_source_dir}/Harness.lds
  COMMENT "Linking the IA-32 harness PEIM ${SCP_HARNESS}"
  VERBATIM)
add_custom_target(ovmf_harness ALL DEPENDS ${SCP_HARNESS})

# The firmware --target ovmf boots, assembled from Debian's package once per
# image and harness build: the table's (module depending on the harness's
# ready PPI, TPM configuration PEIM retyped to RAW, DXE volume emptied) and
# the unedited one (real dependency expression, no other edit). Where the
# package is missing the target reports it and its tests skip.
set(SCP_OVMF_PACKAGE_CODE /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
    CACHE FILEPATH "Debian's OVMF IA-32 code image (ovmf-ia32)")
set(SCP_OVMF_TABLE_FIRMWARE ${PROJECT_BINARY_DIR}/ovmf/SecurityConfigPei-table.fd)
set(SCP_OVMF_UNEDITED_FIRMWARE ${PROJECT_BINARY_DIR}/ovmf/SecurityConfigPei-unedited.fd)
if(EXISTS ${SCP_OVMF_PACKAGE_CODE})
  execute_process(COMMAND dpkg-query -W -f=\${Version} ovmf-ia32
                  OUTPUT_VARIABLE scp_ovmf_version ERROR_QUIET RESULT_VARIABLE scp_ovmf_query)
  if(NOT scp_ovmf_query EQUAL 0)
    set(scp_ovmf_version unknown)
  endif()
  # The table's copy is packaged from the image; the unedited firmware
  # carries the FFS file exactly as it ships (cmake/Package.cmake).
  set(scp_ovmf_table_module ${SCP_IMAGE})
  set(scp_ovmf_unedited_module ${SCP_FFS})
  foreach(recipe table unedited)
    string(TOUPPER ${recipe} upper)
    set(out ${SCP_OVMF_${upper}_FIRMWARE})
    set(module ${scp_ovmf_${recipe}_module})
    add_custom_command(
      OUTPUT ${out} ${out}.json
      COMMAND $<TARGET_FILE:ovmf-firmware> --package ${SCP_OVMF_PACKAGE_CODE}
              --harness ${SCP_HARNESS} --module ${module} --recipe ${recipe}
              --package-version ${scp_ovmf_version} --out ${out}
      DEPENDS ovmf-firmware ${SCP_HARNESS} ${module} ${SCP_OVMF_PACKAGE_CODE}
      COMMENT "Assembling the ${recipe} OVMF firmware ${out}"
      VERBATIM)
  endforeach()
  add_custom_target(ovmf_firmware ALL
                    DEPENDS ${SCP_OVMF_TABLE_FIRMWARE} ${SCP_OVMF_UNEDITED_FIRMWARE})
else()
  message(STATUS "${SCP_OVMF_PACKAGE_CODE} is missing: --target ovmf will say so, its tests skip")
endif()
