// The scheduling heaps of the access method: a binary heap of scheduling
// records, ordered by priority and, within one priority, by the generation
// each record got when it was queued, so that equals leave in the order
// they came. Every move writes the record's new index back into it, which
// lets an owner remove or re-prioritise a record in place.

#include "cam/cam_queue.h"

#include "sys/malloc.h"
#include "sys/systm.h"

// One heap serves three users: a bare camq, the pair a SIM shares among its devices, and the one a
// device keeps for its control blocks. The stored array pointer lies one slot below the
// allocation, so entry k has its children at 2k and 2k + 1. camq_insert expects a free slot, so
// callers resize first. Allocation never sleeps and can fail, which the init and resize routines
// report to the caller. No lock is taken here.
MALLOC_DEFINE(M_CAMQ, "CAM queue", "CAM queue");
MALLOC_DEFINE(M_CAMDEVQ, "CAM dev queue", "CAM dev queue");
MALLOC_DEFINE(M_CAMCCBQ, "CAM ccb queue", "CAM ccb queue");

namespace {

// Lower priority first; equal priorities by the signed difference of the
// generations, so that the older of two wins across wrap-around.
bool queue_cmp(struct cam_pinfo **a, int i, int j) {
  // With generations 0xFFFFFFFF for i and 1 for j the difference is 0xFFFFFFFE, -2 as a signed
  // number, so i still ranks first.
  if (a[i]->priority == a[j]->priority)
    return static_cast<int32_t>(a[i]->generation - a[j]->generation) <= 0;
  return a[i]->priority < a[j]->priority;
}

void swap_entries(struct cam_pinfo **a, int i, int j) {
  struct cam_pinfo *t = a[i];
  a[i] = a[j];
  a[j] = t;
  a[i]->index = i;
  a[j]->index = j;
}

// Expects a heap in order except that child may rank before its ancestors; child climbs until a
// parent wins or it reaches slot 1.
void heap_up(struct cam_pinfo **a, int child) {
  while (child > 1) {
    int parent = child >> 1;
    if (queue_cmp(a, parent, child)) break;
    swap_entries(a, parent, child);
    child = parent;
  }
}

void heap_down(struct cam_pinfo **a, int parent, int num_entries) {
  for (int child = parent << 1; child <= num_entries; child = parent << 1) {
    // The better of the two children is compared, so that after a swap it can stand above its
    // sibling; the bound keeps child + 1 inside the heap.
    if (child < num_entries && queue_cmp(a, child + 1, child)) child++;
    if (queue_cmp(a, parent, child)) break;
    swap_entries(a, parent, child);
    parent = child;
  }
}

}  // namespace

struct camq *camq_alloc(int size) {
  auto *q = static_cast<struct camq *>(malloc(sizeof(struct camq), M_CAMQ, M_NOWAIT));
  if (q == nullptr) return nullptr;
  if (camq_init(q, size) != 0) {
    free(q, M_CAMQ);
    return nullptr;
  }
  return q;
}

int camq_init(struct camq *queue, int size) {
  *queue = {};
  queue->array_size = size;
  // Size 0 is a valid empty heap without an array; camq_resize can give it one later.
  if (size == 0) return 0;
  queue->queue_array =
      static_cast<struct cam_pinfo **>(malloc(static_cast<size_t>(size) * sizeof(struct cam_pinfo *), M_CAMQ, M_NOWAIT));
  if (queue->queue_array == nullptr) {
    printf("camq_init: - cannot malloc array!\n");
    return 1;
  }
  // Slot 0 is never used: the heap is addressed from 1.
  queue->queue_array--;
  return 0;
}

void camq_free(struct camq *queue) {
  if (queue == nullptr) return;
  camq_fini(queue);
  free(queue, M_CAMQ);
}

void camq_fini(struct camq *queue) {
  if (queue->queue_array != nullptr) {
    // Undoes the shift by one slot made at allocation, so that free gets the address malloc
    // returned.
    free(queue->queue_array + 1, M_CAMQ);
    queue->queue_array = nullptr;
  }
}

cam_status camq_resize(struct camq *queue, int new_size) {
  KASSERT(new_size >= queue->entries, ("camq_resize: New queue size can't accommodate queued entries"));
  struct cam_pinfo **new_array = nullptr;
  if (new_size > 0) {
    new_array = static_cast<struct cam_pinfo **>(
        malloc(static_cast<size_t>(new_size) * sizeof(struct cam_pinfo *), M_CAMQ, M_NOWAIT));
    // Nothing has been changed yet, so after a failed resize the queue works on with its old
    // array.
    if (new_array == nullptr) return CAM_RESRC_UNAVAIL;
    new_array--;
  }
  if (queue->queue_array != nullptr) {
    for (int i = 1; i <= queue->entries; i++) new_array[i] = queue->queue_array[i];
    free(queue->queue_array + 1, M_CAMQ);
  }
  queue->queue_array = new_array;
  queue->array_size = new_size;
  return CAM_REQ_CMP;
}

void camq_insert(struct camq *queue, struct cam_pinfo *new_entry) {
  KASSERT(queue->entries < queue->array_size, ("camq_insert: Attempt to insert into a full queue"));
  queue->entries++;
  queue->queue_array[queue->entries] = new_entry;
  new_entry->index = queue->entries;
  if (queue->entries != 0) heap_up(queue->queue_array, queue->entries);
}

struct cam_pinfo *camq_remove(struct camq *queue, int index) {
  if (index == 0 || index > queue->entries) return nullptr;
  struct cam_pinfo *removed = queue->queue_array[index];
  if (queue->entries != index) {
    // The last entry fills the hole. heap_down gets entries - 1 as its bound because the count
    // drops only further down.
    queue->queue_array[index] = queue->queue_array[queue->entries];
    queue->queue_array[index]->index = index;
    heap_down(queue->queue_array, index, queue->entries - 1);
  }
  // Tells the owner that the record may be queued again; the schedulers test this index before
  // they insert.
  removed->index = CAM_UNQUEUED_INDEX;
  queue->entries--;
  return removed;
}

void camq_change_priority(struct camq *queue, int index, uint32_t new_priority) {
  if (new_priority > queue->queue_array[index]->priority) {
    // The priority is stored before the move because the comparison reads it. The generation
    // stays, so the record keeps its age among its new equals.
    queue->queue_array[index]->priority = new_priority;
    heap_down(queue->queue_array, index, queue->entries);
  } else {
    queue->queue_array[index]->priority = new_priority;
    heap_up(queue->queue_array, index);
  }
}

struct cam_devq *cam_devq_alloc(int devices, int openings) {
  auto *devq = static_cast<struct cam_devq *>(malloc(sizeof(struct cam_devq), M_CAMDEVQ, M_NOWAIT));
  if (devq == nullptr) {
    printf("cam_devq_alloc: - cannot malloc!\n");
    return nullptr;
  }
  if (cam_devq_init(devq, devices, openings) != 0) {
    free(devq, M_CAMDEVQ);
    return nullptr;
  }
  return devq;
}

int cam_devq_init(struct cam_devq *devq, int devices, int openings) {
  *devq = {};
  if (camq_init(&devq->alloc_queue, devices) != 0) return 1;
  if (camq_init(&devq->send_queue, devices) != 0) {
    camq_fini(&devq->alloc_queue);
    return 1;
  }
  devq->alloc_openings = openings;
  devq->send_openings = openings;
  return 0;
}

void cam_devq_free(struct cam_devq *devq) {
  camq_fini(&devq->alloc_queue);
  camq_fini(&devq->send_queue);
  free(devq, M_CAMDEVQ);
}

cam_status cam_devq_resize(struct cam_devq *camq, int devices) {
  cam_status status = camq_resize(&camq->alloc_queue, devices);
  if (status == CAM_REQ_CMP) status = camq_resize(&camq->send_queue, devices);
  return status;
}

struct cam_ccbq *cam_ccbq_alloc(int openings) {
  auto *ccbq = static_cast<struct cam_ccbq *>(malloc(sizeof(struct cam_ccbq), M_CAMCCBQ, M_NOWAIT));
  if (ccbq == nullptr) {
    printf("cam_ccbq_alloc: - cannot malloc!\n");
    return nullptr;
  }
  if (cam_ccbq_init(ccbq, openings) != 0) {
    free(ccbq, M_CAMCCBQ);
    return nullptr;
  }
  return ccbq;
}

int cam_ccbq_init(struct cam_ccbq *ccbq, int openings) {
  *ccbq = {};
  if (camq_init(&ccbq->queue, openings) != 0) return 1;
  ccbq->devq_openings = openings;
  ccbq->dev_openings = openings;
  ccbq->active_ccbs.init();
  return 0;
}

void cam_ccbq_fini(struct cam_ccbq *ccbq) { camq_fini(&ccbq->queue); }

void cam_ccbq_free(struct cam_ccbq *ccbq) {
  if (ccbq == nullptr) return;
  camq_fini(&ccbq->queue);
  free(ccbq, M_CAMCCBQ);
}

cam_status cam_ccbq_resize(struct cam_ccbq *ccbq, int new_size) {
  // The total is what is active plus what is open. With 2 active and 6 open, a new size of 4 gives
  // a delta of -4.
  int delta = new_size - (ccbq->dev_active + ccbq->dev_openings);
  // The heap can shrink only once what it holds fits; until then the
  // openings alone change and the device repeats the resize later.
  int space_left = new_size - ccbq->queue.entries - ccbq->held - ccbq->dev_active;
  if (space_left >= 0) {
    cam_status status = camq_resize(&ccbq->queue, new_size);
    if (status != CAM_REQ_CMP) return status;
  }
  // The openings may go below zero: 6 active and 2 open, cut to 4, leave -2 open. No block is then
  // sent until completions bring the count above zero, and once all 6 are back it is 4.
  ccbq->devq_openings += delta;
  ccbq->dev_openings += delta;
  return CAM_REQ_CMP;
}
