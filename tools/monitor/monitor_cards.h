/*
 * Card IDs as strumlight-monitor shows them. A card ID is the player's
 * account on the game's network and players stream their screens, so the
 * page, its event stream, the terminal and the log panel show a card as its
 * type and its last four digits ("****************1032", the form the
 * modules log), unless the monitor was started with --show-card-ids.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The ID's 2 * `bytes` hex digits, all but the last four as '*' unless
// `whole`.
std::string monitor_card_id_text(const uint8_t *id, size_t bytes, bool whole);

// `line` with every whole card ID in it (a run of exactly 16 or 20 hex
// digits standing alone, as older modules logged them) shown as above. A
// run after a '-' is part of an iOS device's UDID and stays.
std::string monitor_mask_card_ids(const std::string &line);
