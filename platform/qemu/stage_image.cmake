# Brings the firmware build up to date, then copies its procinit.efi next to
# the QEMU firmware, keeping the copy's time stamp when the bytes are
# unchanged (so nothing relinks).
#   SOURCE          the image
#   DESTINATION     the staged copy
#   FIRMWARE_BUILD  the directory SOURCE lies in: built when it holds a
#                   firmware build, configured from the firmware preset first
#                   when it is the preset's own directory and not configured
#                   yet. Empty when this host has no firmware toolchain.
#   SOURCE_DIR      the source tree the preset belongs to
# Any other image is staged as it is.
set(preset_build "${SOURCE_DIR}/build/firmware")
if(FIRMWARE_BUILD AND (EXISTS "${FIRMWARE_BUILD}/CMakeCache.txt" OR FIRMWARE_BUILD STREQUAL preset_build))
  file(MAKE_DIRECTORY "${FIRMWARE_BUILD}")
  # The host, ASan and TSan builds may each get here at the same time: one
  # firmware build at a time in the directory.
  file(LOCK "${FIRMWARE_BUILD}" DIRECTORY GUARD PROCESS TIMEOUT 1800)
  if(NOT EXISTS "${FIRMWARE_BUILD}/CMakeCache.txt")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" --preset firmware -B "${FIRMWARE_BUILD}"
                    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "configuring the firmware build in ${FIRMWARE_BUILD} failed:\n${output}")
    endif()
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${FIRMWARE_BUILD}"
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "building procinit.efi in ${FIRMWARE_BUILD} failed:\n${output}")
  endif()
  if(NOT output MATCHES "no work to do")
    message(STATUS "procinit.efi brought up to date in ${FIRMWARE_BUILD}")
  endif()
  if(NOT EXISTS "${SOURCE}")
    message(FATAL_ERROR "the firmware build in ${FIRMWARE_BUILD} made no ${SOURCE}")
  endif()
endif()

# Without the image an empty file stands in: the firmware then reports that it
# carries no driver, and the QEMU tests say to build the firmware preset.
if(EXISTS "${SOURCE}")
  file(COPY_FILE "${SOURCE}" "${DESTINATION}" ONLY_IF_DIFFERENT)
else()
  message(WARNING "${SOURCE} is missing: build the firmware first "
                  "(cmake --preset firmware && cmake --build build/firmware); "
                  "the QEMU firmware carries no driver until then.")
  set(size -1)
  if(EXISTS "${DESTINATION}")
    file(SIZE "${DESTINATION}" size)
  endif()
  if(NOT size EQUAL 0)
    file(WRITE "${DESTINATION}" "")
  endif()
endif()
