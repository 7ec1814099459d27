# Copies the firmware build's procinit.efi next to the QEMU firmware, keeping
# the copy's time stamp when the bytes are unchanged (so nothing relinks).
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
