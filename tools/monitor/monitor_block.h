/*
 * The shared block as strumlight-monitor sees it: opened read-only by name,
 * never created, so the monitor can neither make it before the modules nor
 * zero or change it. Until a module has made it there is nothing to show.
 */
#pragma once

#include "common/shm_layout.h"

// The block's read-only view once a module has made it; null until then (each
// call tries again). The view is kept for the life of the process.
const shared_buffer *monitor_block_view(void);
