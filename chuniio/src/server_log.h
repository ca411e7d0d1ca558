/*
 * The phone servers' log lines: a timestamp prefix before each message. A
 * card ID is never dumped whole: common/card_id_text.h shows its last digits.
 */
#pragma once

void server_log(const char *format, ...);
