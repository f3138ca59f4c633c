#pragma once
// Kernel sleep priorities (lower is better).

#define PVM 68
