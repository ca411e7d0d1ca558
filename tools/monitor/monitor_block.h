/*
 * The shared block as strumlight-monitor sees it: opened read-only by name,
 * never created, so the monitor can neither make it before the modules nor
 * zero or change it. Until a module has made it there is nothing to show.
 * On Windows a game started again makes a new block under the same name
 * (the old one's name went with the last game's handle), so the view is
 * opened again for each new session of the game.
 */
#pragma once

#include "common/shm_layout.h"

#include <string>

// The block's 150 bytes as they are now, copied at once; empty until a
// module has made the block (each call tries again).
std::string monitor_block_copy(void);

// Drops the view, so the next copy opens the block by its name again.
void monitor_block_reopen(void);
