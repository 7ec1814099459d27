# Host build: the driver runs on the simulated machine under the DXE core.
enable_testing()
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(benchmark REQUIRED)

# Every object of the host build runs on the simulated machine and tells it of
# the stores processors wait for (hw/hw.h); the bare-metal QEMU kernels built
# in this tree undefine it.
add_compile_definitions(PROCINIT_SIMULATED_MACHINE=1)

set(PROCINIT_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
# Unwind tables stay on: the simulated machine takes a processor away from
# the driver code it runs (an INIT) by unwinding that host thread.
set(PROCINIT_FREESTANDING_FLAGS -fno-exceptions -fno-rtti -ffreestanding -fno-threadsafe-statics
    -fasynchronous-unwind-tables
    -include ${CMAKE_SOURCE_DIR}/cmake/freestanding_guard.h)

procinit_driver_sources(PROCINIT_HOST_DRIVER_SOURCES)
file(GLOB PROCINIT_HW_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/hw/sim/*.cpp)

# The driver with the simulated access layer.
add_library(procinit_driver STATIC ${PROCINIT_HOST_DRIVER_SOURCES})
target_include_directories(procinit_driver PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_options(procinit_driver PRIVATE ${PROCINIT_WARNINGS} ${PROCINIT_FREESTANDING_FLAGS})

# The platform: DXE core and platform protocols (freestanding), simulated
# machine (hosted C++), and the scenario glue that boots the driver on them.
add_subdirectory(platform/dxe)
add_subdirectory(platform/sim)
add_subdirectory(platform/scenario)
add_subdirectory(platform/qemu)

# hw/sim forwards every primitive to the simulated machine (hosted C++, so it
# is built without the freestanding guard); the driver and the DXE core link it.
add_library(procinit_hw_sim STATIC ${PROCINIT_HW_SIM_SOURCES})
target_include_directories(procinit_hw_sim PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_options(procinit_hw_sim PRIVATE ${PROCINIT_WARNINGS})
target_link_libraries(procinit_hw_sim PUBLIC procinit_sim)
target_link_libraries(procinit_driver PUBLIC procinit_hw_sim)

add_subdirectory(tools/procsim)
add_subdirectory(tests)
add_subdirectory(bench)
