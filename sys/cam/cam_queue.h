/*
 * Plain data shared by the scheduler and the heap code: openings count what may still be started,
 * active counts what has been started, and a unit moves from one to the other and back. A camq
 * links records it does not own, so a record has to leave its heap before its owner frees it.
 */
#pragma once
// Priority heaps of scheduling records, a SIM's device queue (devices
// waiting for control blocks and devices ready to send) and a device's
// queue of control blocks.

#include "cam/cam.h"
#include "cam/cam_ccb.h"

struct camq {
  struct cam_pinfo **queue_array;  // addressed from 1; slot 0 unused
  int array_size;
  int entries;
  // Source of the stamps that order equal priorities; the scheduler raises it, not camq_insert.
  uint32_t generation;
  uint32_t qfrozen_cnt;
};

struct cam_devq {
  struct camq alloc_queue;
  struct camq send_queue;
  // Set only while the SIM's action routine runs for this device.
  struct cam_ed *active_dev;
  int alloc_openings;
  int alloc_active;
  int send_openings;
  int send_active;
};

struct cam_ccbq {
  struct camq queue;
  int devq_openings;
  int dev_openings;
  int dev_active;
  int held;
  ccb_hdr_tailq_xpt active_ccbs;
};

__BEGIN_DECLS
struct camq *camq_alloc(int size);
void camq_free(struct camq *queue);
[[nodiscard]] int camq_init(struct camq *queue, int size);
void camq_fini(struct camq *queue);
cam_status camq_resize(struct camq *queue, int new_size);
void camq_insert(struct camq *queue, struct cam_pinfo *new_entry);
struct cam_pinfo *camq_remove(struct camq *queue, int index);
void camq_change_priority(struct camq *queue, int index, uint32_t new_priority);

struct cam_devq *cam_devq_alloc(int devices, int openings);
[[nodiscard]] int cam_devq_init(struct cam_devq *devq, int devices, int openings);
void cam_devq_free(struct cam_devq *devq);
// Sets the device slots of both heaps; the openings stay as they are.
cam_status cam_devq_resize(struct cam_devq *camq, int openings);

struct cam_ccbq *cam_ccbq_alloc(int openings);
[[nodiscard]] int cam_ccbq_init(struct cam_ccbq *ccbq, int openings);
void cam_ccbq_fini(struct cam_ccbq *ccbq);
void cam_ccbq_free(struct cam_ccbq *ccbq);
cam_status cam_ccbq_resize(struct cam_ccbq *ccbq, int new_size);
__END_DECLS

// Inline helpers of the device's control-block queue.
inline int cam_ccbq_pending_ccb_count(struct cam_ccbq *ccbq) { return ccbq->queue.entries; }
// No bounds check: index must lie in 1 to entries.
inline union ccb *cam_ccbq_peek_ccb(struct cam_ccbq *ccbq, int index) {
  return reinterpret_cast<union ccb *>(ccbq->queue.queue_array[index]);
}
// An empty queue reports CAM_PRIORITY_NONE.
inline uint32_t camq_best_priority(struct camq *q) {
  return q->entries > 0 ? q->queue_array[1]->priority : CAM_PRIORITY_NONE;
}
