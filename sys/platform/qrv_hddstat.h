#pragma once
// The switch of the per-file disk statistics (hw.re.hddstat).

extern int qrv_sctl_hddstat;
