// A volatile variable store with fixed capacity behind GetVariable,
// GetNextVariableName and SetVariable. There is no non-volatile storage: a
// request to write a non-volatile variable is refused as write-protected.
// Variable services may be called up to TPL_CALLBACK only; a call above it
// is refused with EFI_UNSUPPORTED and changes nothing.
#include "platform/dxe/core_private.h"

namespace dxe {

namespace {

// Stores variables in the fixed array gCore.Variables, where Find identifies one by its GUID and
// name together. Each of the three working services tests the TPL first, then its arguments, and
// only then takes a TplLock at TPL_NOTIFY. That order matters, because the lock itself raises the
// TPL above the limit the test allows. CoreSetVariable creates, replaces, extends and deletes
// entries, while the other two copy data out to the caller's buffers.
constexpr UINT32 kAuthenticatedWrites =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                    kAuthenticatedWrites | EFI_VARIABLE_APPEND_WRITE;

// Counts CHAR16 units without the terminator; callers add 1 and multiply by the unit size to get
// bytes.
UINTN NameLength(const CHAR16* name) {
  UINTN length = 0;
  while (name[length] != 0) {
    ++length;
  }
  return length;
}

// Stops at the first difference or at the end of `a`, then compares that position. For "Boot" and
// "BootOrder" it stops at index 4, where 0 differs from 'O', so a prefix is not a match.
bool NamesEqual(const CHAR16* a, const CHAR16* b) {
  UINTN index = 0;
  while (a[index] != 0 && a[index] == b[index]) {
    ++index;
  }
  return a[index] == b[index];
}

bool TplAllowsVariables() { return gCore.CurrentTpl <= TPL_CALLBACK; }

Variable* Find(const CHAR16* name, const EFI_GUID& guid) {
  for (Variable& variable : gCore.Variables) {
    if (variable.InUse && GuidEquals(variable.Guid, guid) && NamesEqual(variable.Name, name)) {
      return &variable;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI CoreGetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                  UINTN* DataSize, void* Data) {
  if (!TplAllowsVariables()) {
    return EFI_UNSUPPORTED;
  }
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_NOTIFY);
  const Variable* variable = Find(VariableName, *VendorGuid);
  if (variable == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Tested before the Data pointer, so a caller may pass size 0 and NULL to learn the size.
  // Attributes are not written in that case.
  if (*DataSize < variable->DataSize) {
    *DataSize = variable->DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && variable->DataSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  CopyBytes(Data, variable->Data, variable->DataSize);
  *DataSize = variable->DataSize;
  if (Attributes != nullptr) {
    *Attributes = variable->Attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreGetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  if (!TplAllowsVariables()) {
    return EFI_UNSUPPORTED;
  }
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_NOTIFY);
  UINTN next = 0;
  // An empty name starts the walk at slot 0. Otherwise the name and GUID from the previous call
  // locate its slot, and the walk goes on behind it; if that variable has been deleted, the
  // position is lost and the call fails.
  if (VariableName[0] != 0) {
    const Variable* current = Find(VariableName, *VendorGuid);
    if (current == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    next = static_cast<UINTN>(current - gCore.Variables) + 1;
  }
  for (; next < kDxeMaxVariables; ++next) {
    const Variable& variable = gCore.Variables[next];
    if (!variable.InUse) {
      continue;
    }
    // The size is in bytes with the terminator: "Boot" needs (4 + 1) * 2 = 10. When the buffer is
    // too small the name stays unchanged, so a retry resumes from the same place.
    const UINTN size = (NameLength(variable.Name) + 1) * sizeof(CHAR16);
    if (*VariableNameSize < size) {
      *VariableNameSize = size;
      return EFI_BUFFER_TOO_SMALL;
    }
    CopyBytes(VariableName, variable.Name, size);
    *VendorGuid = variable.Guid;
    *VariableNameSize = size;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI CoreSetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                  UINTN DataSize, const void* Data) {
  if (!TplAllowsVariables()) {
    return EFI_UNSUPPORTED;
  }
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr || (DataSize != 0 && Data == nullptr) ||
      (Attributes & ~kKnownAttributes) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Run-time access is only meaningful on top of boot-service access.
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Hardware error records live in non-volatile storage by definition.
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 && (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & kAuthenticatedWrites) != 0) {
    return EFI_UNSUPPORTED;
  }
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    return EFI_WRITE_PROTECTED;
  }
  const bool append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Append describes this one write and is not kept, so the comparison with the stored attributes
  // below works for appends and plain writes alike.
  const UINT32 stored = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  TplLock lock(TPL_NOTIFY);
  Variable* variable = Find(VariableName, *VendorGuid);
  // Size 0 or no access attribute deletes; appending nothing changes nothing.
  if (!append && (DataSize == 0 || (stored & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)) {
    if (variable == nullptr) {
      return EFI_NOT_FOUND;
    }
    // Zeroing clears InUse, which frees the slot. Deletion comes before the attribute comparison,
    // so it need not name the attributes the variable was created with.
    FillBytes(variable, sizeof(*variable), 0);
    return EFI_SUCCESS;
  }
  // An existing variable keeps its attributes for life; changing them takes a delete and a new
  // write. An empty append with different attributes is refused too, since its early exit comes
  // later.
  if (variable != nullptr && variable->Attributes != stored) {
    return EFI_INVALID_PARAMETER;
  }
  if (append && DataSize == 0) {
    return EFI_SUCCESS;
  }
  if (variable == nullptr) {
    // Both limits are checked before a slot is claimed, so a refused creation leaves no half-built
    // variable. The name needs one extra unit for its terminator.
    if (NameLength(VariableName) + 1 > kDxeMaxVariableNameChars || DataSize > kDxeMaxVariableDataSize) {
      return EFI_OUT_OF_RESOURCES;
    }
    for (Variable& slot : gCore.Variables) {
      if (!slot.InUse) {
        variable = &slot;
        break;
      }
    }
    if (variable == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // DataSize becomes 0 here, so an append to a variable that did not exist starts at offset 0
    // and acts as a plain write.
    FillBytes(variable, sizeof(*variable), 0);
    CopyBytes(variable->Name, VariableName, (NameLength(VariableName) + 1) * sizeof(CHAR16));
    variable->Guid = *VendorGuid;
    variable->Attributes = stored;
    variable->InUse = true;
  }
  // A plain write starts at 0 and replaces the value. Appending 5 bytes to 10 stored ones writes
  // at offset 10 and gives a DataSize of 15.
  const UINTN offset = append ? variable->DataSize : 0;
  if (offset + DataSize > kDxeMaxVariableDataSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(variable->Data + offset, Data, DataSize);
  variable->DataSize = offset + DataSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnsupportedQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

}  // namespace

void InstallVariableServices(EFI_RUNTIME_SERVICES& rt) {
  rt.GetVariable = CoreGetVariable;
  rt.GetNextVariableName = CoreGetNextVariableName;
  rt.SetVariable = CoreSetVariable;
  rt.QueryVariableInfo = UnsupportedQueryVariableInfo;
}

}  // namespace dxe
