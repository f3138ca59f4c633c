#pragma once
// CPU numbers: indexes of the CPU name table, as the entry code and the CPU
// identification store them in `cpu`.

#define CPU_286 0
#define CPU_386SX 1
#define CPU_386 2
#define CPU_486SX 3
#define CPU_486 4
#define CPU_586 5               // Pentium
#define CPU_486DLC 6            // Cyrix 486
#define CPU_686 7               // Pentium Pro
#define CPU_M1SC 8              // Cyrix 5x86
#define CPU_M1 9                // Cyrix 6x86
#define CPU_BLUE 10             // Blue Lightning
#define CPU_M2 11               // Cyrix 6x86MX
#define CPU_NX586 12            // NexGen 586
#define CPU_CY486DX 13          // Cyrix 486S/DX
#define CPU_PII 14
#define CPU_PIII 15
#define CPU_P4 16
#define CPU_GEODE1100 17
#define CPU_PM 18               // Pentium M
