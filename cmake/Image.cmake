# The IA-32 PE32 image: the module sources compiled freestanding with the
# system g++, OpenSSL's IA-32 SHA-256 objects taken as Debian ships them, and
# GNU ld's PE emulation turning the ELF32 objects into a PE32 image with base
# relocations. The toolchain and flags are spelled out here rather than taken
# from the host project, so no host build type, sanitizer or coverage flag
# ever reaches the image.
#
# Needs SCP_MODULE_SOURCES and SCP_MODULE_INCLUDES (SecurityConfigPei/) and
# the scp_image_check target (tools/inspect/). Leaves SCP_IMAGE_CXX_FLAGS,
# SCP_IMAGE_LD_FLAGS and SCP_IMAGE_LINK_INPUTS for tests that link variants.

find_program(SCP_IA32_CXX NAMES g++ REQUIRED)
find_program(SCP_IA32_LD NAMES ld REQUIRED)
find_program(SCP_IA32_AR NAMES ar REQUIRED)
set(SCP_IA32_LIBCRYPTO /usr/lib/i386-linux-gnu/libcrypto.a
    CACHE FILEPATH "IA-32 static libcrypto (Debian libssl-dev:i386)")
if(NOT EXISTS ${SCP_IA32_LIBCRYPTO})
  message(FATAL_ERROR "${SCP_IA32_LIBCRYPTO} is missing: run scripts/deps.sh (libssl-dev:i386)")
endif()

set(SCP_IMAGE ${PROJECT_BINARY_DIR}/SecurityConfigPei.efi)
set(SCP_IMAGE_MAP ${PROJECT_BINARY_DIR}/SecurityConfigPei.map)
set(SCP_IMAGE_BASE 0xFFFB75C0)
set(SCP_IMAGE_SCRIPT ${PROJECT_SOURCE_DIR}/SecurityConfigPei/Ia32/SecurityConfigPei.lds)
set(scp_image_dir ${PROJECT_BINARY_DIR}/image)

set(SCP_IMAGE_CXX_FLAGS
  -std=c++17 -m32 -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-stack-protector
  -fno-asynchronous-unwind-tables -mno-sse -mno-mmx -O2 -Wall -Wextra -Werror)
foreach(dir ${SCP_MODULE_INCLUDES})
  list(APPEND SCP_IMAGE_CXX_FLAGS -I${dir})
endforeach()

set(scp_image_sources
  ${SCP_MODULE_SOURCES}
  ${PROJECT_SOURCE_DIR}/PeiAccess/Ia32/CpuAccess.cpp
  ${PROJECT_SOURCE_DIR}/SecurityConfigPei/Ia32/FreestandingRuntime.cpp)

set(scp_image_objects)
foreach(source ${scp_image_sources})
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
  set(object ${scp_image_dir}/${relative}.o)
  get_filename_component(object_dir ${object} DIRECTORY)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
    COMMAND ${SCP_IA32_CXX} ${SCP_IMAGE_CXX_FLAGS} -MD -MF ${object}.d -c ${source} -o ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMENT "IA-32 ${relative}"
    VERBATIM)
  list(APPEND scp_image_objects ${object})
endforeach()

# Only these two members: the rest of libcrypto is neither needed nor
# freestanding.
set(scp_sha256_members libcrypto-lib-sha256.o libcrypto-lib-sha256-586.o)
set(scp_sha256_objects)
foreach(member ${scp_sha256_members})
  list(APPEND scp_sha256_objects ${scp_image_dir}/openssl/${member})
endforeach()
add_custom_command(
  OUTPUT ${scp_sha256_objects}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${scp_image_dir}/openssl
  COMMAND ${SCP_IA32_AR} x ${SCP_IA32_LIBCRYPTO} ${scp_sha256_members}
  WORKING_DIRECTORY ${scp_image_dir}/openssl
  DEPENDS ${SCP_IA32_LIBCRYPTO}
  COMMENT "IA-32 SHA-256 objects from ${SCP_IA32_LIBCRYPTO}"
  VERBATIM)

# The SHA-256 objects were built position-independent: their GOTPC
# references only need the symbol to exist (ebx is never used as a GOT
# pointer), and their PLT calls become direct calls.
set(SCP_IMAGE_LD_FLAGS
  -m i386pe -T ${SCP_IMAGE_SCRIPT}
  --subsystem 11 --image-base ${SCP_IMAGE_BASE}
  --file-alignment 0x20 --section-alignment 0x20
  --dynamicbase -e SecurityConfigPeiEntry
  --defsym _GLOBAL_OFFSET_TABLE_=0
  --orphan-handling=error --no-insert-timestamp --strip-all)
set(SCP_IMAGE_LINK_INPUTS ${scp_image_objects} ${scp_sha256_objects})

# Linked under a provisional name and renamed only once scp_image_check has
# found nothing, so a defective link never leaves an up-to-date image.
set(scp_image_unchecked ${scp_image_dir}/SecurityConfigPei.unchecked.efi)
add_custom_command(
  OUTPUT ${SCP_IMAGE}
  BYPRODUCTS ${SCP_IMAGE_MAP}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${SCP_IMAGE}
  COMMAND ${SCP_IA32_LD} ${SCP_IMAGE_LD_FLAGS} -Map ${SCP_IMAGE_MAP} ${SCP_IMAGE_LINK_INPUTS}
          -o ${scp_image_unchecked}
  COMMAND $<TARGET_FILE:scp_image_check> ${scp_image_unchecked}
  COMMAND ${CMAKE_COMMAND} -E rename ${scp_image_unchecked} ${SCP_IMAGE}
  DEPENDS ${SCP_IMAGE_LINK_INPUTS} ${SCP_IMAGE_SCRIPT} scp_image_check
  COMMENT "Linking and checking the IA-32 image ${SCP_IMAGE}"
  VERBATIM)

add_custom_target(image ALL DEPENDS ${SCP_IMAGE})
