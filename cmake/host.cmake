# Host build: the driver runs on the simulated machine under the DXE core.
enable_testing()
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(benchmark QUIET)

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
foreach(sub platform/dxe platform/sim platform/scenario)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${sub}/CMakeLists.txt)
    add_subdirectory(${sub})
  endif()
endforeach()
if(EXISTS ${CMAKE_SOURCE_DIR}/platform/qemu/CMakeLists.txt)
  add_subdirectory(platform/qemu)
endif()

# hw/sim forwards every primitive to the simulated machine (hosted C++, so it
# is built without the freestanding guard); the driver and the DXE core link it.
if(PROCINIT_HW_SIM_SOURCES AND TARGET procinit_sim)
  add_library(procinit_hw_sim STATIC ${PROCINIT_HW_SIM_SOURCES})
  target_include_directories(procinit_hw_sim PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  target_compile_options(procinit_hw_sim PRIVATE ${PROCINIT_WARNINGS})
  target_link_libraries(procinit_hw_sim PUBLIC procinit_sim)
  target_link_libraries(procinit_driver PUBLIC procinit_hw_sim)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/tools/procsim/CMakeLists.txt)
  add_subdirectory(tools/procsim)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/CMakeLists.txt)
  add_subdirectory(tests)
endif()
if(benchmark_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
  add_subdirectory(bench)
endif()
