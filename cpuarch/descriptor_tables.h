// The driver's GDT and IDT.
#pragma once

// Loads the driver's flat GDT (segment registers are not reloaded).
void LoadDriverGdt();
// Physical-address mask, handler table, then the IDT built and loaded.
void InitializeDescriptorTables();
