// The driver's GDT and IDT.
#include "cpuarch/descriptor_tables.h"

void LoadDriverGdt() {}

void InitializeDescriptorTables() {}
