/*
 * The terminal's view of the block, for machines without a browser: one
 * line with the slider as the player stands (top row, then bottom row), the
 * air beams, the buttons and requests, and the phone's card.
 */
#pragma once

#include "common/shm_layout.h"

#include <string>

// "slider |top 16 cells|bottom 16 cells| air 6 beams | <lit names> card <type id>";
// a cell shows ' ' untouched, '.', 'o' or '#' as its pressure grows. The
// card's ID shows its last four digits only, unless `whole_card_id`.
std::string monitor_state_line(const shared_buffer &block, bool whole_card_id);
