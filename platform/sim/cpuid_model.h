// What a simulated processor's CPUID reports, as the processor model and its
// MSR catalogue read it.
#pragma once

#include <cstdint>

namespace sim {

struct ProfileCpu;

enum class CpuidRegister { kEax, kEbx, kEcx, kEdx };

// TRUE when the leaf (sub-leaf 0) lies within the maximum of its range and
// has any bit of mask set in reg, as the profile recorded it.
bool CpuidHas(const ProfileCpu& cpu, uint32_t leaf, CpuidRegister reg, uint32_t mask);

}  // namespace sim
