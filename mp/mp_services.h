// The MP services: handing procedures to application processors, the state
// machine of each processor, the completion checks, and the Framework and PI
// MP services protocols built on them.
#pragma once

#include "framework_mp_services.h"
#include "mp/exchange_role_layout.h"
#include "mp_data.h"
#include "pi_mp_services.h"
#include "uefi/base.h"

// TRUE while a PI service builds an operation: the periodic check keeps out.
extern BOOLEAN MpServicesBusy;

// The two protocol instances, installed together on one handle. No member is
// NULL.
extern FRAMEWORK_EFI_MP_SERVICES_PROTOCOL FrameworkMpServices;
extern EFI_MP_SERVICES_PROTOCOL PiMpServices;

// Who runs the all-AP operation that is under way.
enum ALL_APS_OWNER : UINT32 {
  AllApsOwnerNone = 0,
  AllApsOwnerPi = 1,                     // a non-blocking or blocking PI StartupAllAPs
  AllApsOwnerFramework = 2,              // a blocking Framework StartupAllAPs under way
  AllApsOwnerFrameworkContinuation = 3,  // a Framework StartupAllAPs that timed out, carried on by its timer
};
ALL_APS_OWNER CurrentAllApsOwner();

// ---- Dispatch and the processor states ----

void DispatchProcedureToAp(CPU_RECORD* Record, UINT64 Procedure, UINT64 Argument);
EFI_STATUS ChangeCpuState(UINTN ProcessorNumber, BOOLEAN Enable, UINT32 Cause);
// T = 0 means no time-out and gives kNoDeadline, which is never reached; a
// T above kMaxTimeoutMicroseconds counts as that.
constexpr UINT64 kNoDeadline = 0xFFFFFFFFFFFFULL;
constexpr UINT64 kMaxTimeoutMicroseconds = 0xFFFFFFFFULL;
UINT64 ComputeDeadline(UINTN TimeoutInMicroseconds);
BOOLEAN IsDeadlineReached(UINT64 Deadline);
EFI_STATUS FindNextQueuedAp(UINTN* ProcessorNumber);
EFI_STATUS FindFirstPendingAp(UINTN* ProcessorNumber);
BOOLEAN IsAnyApBusy();
void ResetApToIdle(UINTN ProcessorNumber);
EFI_STATUS CheckAllApsDone();
EFI_STATUS CheckThisApDone(UINTN ProcessorNumber);
void EFIAPI ThisApTimerNotify(EFI_EVENT Event, void* Context);
void EFIAPI AllApsTimerNotify(EFI_EVENT Event, void* Context);
void EFIAPI MpCheckTimerNotify(EFI_EVENT Event, void* Context);
// Legacy boot and exit-boot-services: nothing to do.
void EFIAPI EmptyBootEventNotify(EFI_EVENT Event, void* Context);

// ---- The MTRR image every AP holds before it runs a procedure ----

// Saves the BSP's MTRRs as the image the APs copy and makes it current:
// every AP whose copy is older takes it over before its next procedure.
void PublishMtrrImage();
// Brings every idle AP up to the current image now (busy and disabled ones
// do it before their next procedure). Nothing when the services are not
// installed yet.
void PropagateMtrrImageToAps();

// ---- Installation ----

// Steps 5 to 9 of the start-up: boot events, the check timer, both protocols
// on one new handle, the 10 ms period.
EFI_STATUS InstallMpServices();
// The two continuation timers of a timed-out Framework call.
void CreateMpServicesTimers();
// The handle both protocols are on; NULL before installation.
EFI_HANDLE MpServicesHandle();

// ---- Role exchange ----

// Runs on both processors of a role exchange at once; returns on the other
// processor's context (real assembly in firmware, modelled by the machine in
// the host build).
extern "C" void EFIAPI ExchangeRole(CPU_EXCHANGE_ROLE_INFO* MyInfo, CPU_EXCHANGE_ROLE_INFO* OthersInfo);
static_assert(EXCHANGE_ROLE_LOCK == offsetof(CPU_EXCHANGE_ROLE_INFO, Lock));
static_assert(EXCHANGE_ROLE_STATE == offsetof(CPU_EXCHANGE_ROLE_INFO, State));
static_assert(EXCHANGE_ROLE_STACK_POINTER == offsetof(CPU_EXCHANGE_ROLE_INFO, StackPointer));
static_assert(EXCHANGE_ROLE_GDTR == offsetof(CPU_EXCHANGE_ROLE_INFO, Gdtr));
static_assert(EXCHANGE_ROLE_IDTR == offsetof(CPU_EXCHANGE_ROLE_INFO, Idtr));
static_assert(sizeof(CPU_EXCHANGE_ROLE_INFO::Lock) == 1 && sizeof(CPU_EXCHANGE_ROLE_INFO::State) == 1);
static_assert(EXCHANGE_ROLE_LOCK_HELD == kSpinLockHeld && EXCHANGE_ROLE_LOCK_FREE == kSpinLockFree);

// EFI_UNSUPPORTED, with nothing changed, while the current BSP could not come
// back as an AP (its APIC ID is beyond the start-up code's table).
EFI_STATUS SwitchBspBody(UINTN CpuNumber, BOOLEAN EnableOldBsp);

void ResetMpServicesState();
