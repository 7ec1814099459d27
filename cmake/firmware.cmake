# Firmware build: the driver folders with hw/x64 into procinit.efi.
set(PROCINIT_EFI_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
    -mno-red-zone -fno-stack-protector -fshort-wchar -mno-stack-arg-probe -fno-threadsafe-statics
    -fno-builtin -mgeneral-regs-only
    # Nothing runs constructors in firmware: a global that needs one would stay zero.
    -Wglobal-constructors -Wall -Wextra -Werror -Wno-unused-parameter
    -include ${CMAKE_SOURCE_DIR}/cmake/freestanding_guard.h)

# CMake sets no header dependencies for a Generic system: without these a
# changed header would not rebuild the objects that include it.
foreach(lang C CXX ASM)
  set(CMAKE_DEPFILE_FLAGS_${lang} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  set(CMAKE_${lang}_DEPFILE_FORMAT gcc)
  set(CMAKE_${lang}_DEPENDS_USE_COMPILER TRUE)
endforeach()

procinit_driver_sources(PROCINIT_FW_SOURCES)
procinit_driver_asm(PROCINIT_FW_ASM)
file(GLOB PROCINIT_HW_X64_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/hw/x64/*.cpp ${CMAKE_SOURCE_DIR}/hw/x64/*.S)

add_executable(procinit ${PROCINIT_FW_SOURCES} ${PROCINIT_FW_ASM} ${PROCINIT_HW_X64_SOURCES})
set_target_properties(procinit PROPERTIES SUFFIX ".efi")
target_include_directories(procinit PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
# Sources that differ between the image and the host build (the interrupt
# stubs: assembly here, data records the simulated machine follows there).
target_compile_definitions(procinit PRIVATE PROCINIT_FIRMWARE_IMAGE=1)
target_compile_options(procinit PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PROCINIT_EFI_FLAGS}> $<$<COMPILE_LANGUAGE:CXX>:-Os>)

# lld-link directly: subsystem 11 (EFI boot-service driver), no default
# libraries, so the image has no imports; base relocations are kept (/fixed:no
# is lld-link's default for this subsystem). The link map beside the image
# (procinit.efi.map) names the code a hung QEMU run stands in.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${PROCINIT_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:CpuDriverEntry /nodefaultlib /machine:x64 /map:<TARGET_BASE>.map /out:<TARGET> <OBJECTS>")

# Checks the image: PE32+, AMD64, subsystem 11, relocations, no imports.
add_custom_command(TARGET procinit POST_BUILD
    COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/check_pe_image.py $<TARGET_FILE:procinit>
    VERBATIM)
