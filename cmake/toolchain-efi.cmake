# Cross toolchain for the firmware image: clang targeting the Microsoft x64
# object format, linked by lld-link into a PE32+ EFI boot-service driver.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
find_program(PROCINIT_CLANG NAMES clang-14 clang REQUIRED)
find_program(PROCINIT_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(PROCINIT_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
set(CMAKE_C_COMPILER ${PROCINIT_CLANG})
set(CMAKE_CXX_COMPILER ${PROCINIT_CLANGXX})
set(CMAKE_ASM_COMPILER ${PROCINIT_CLANG})

# Nothing can be linked during the compiler checks: there is no C library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_ASM_FLAGS_INIT "--target=x86_64-unknown-windows")
