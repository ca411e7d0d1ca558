/*
 * The controller API (version 0x0102) that the host looks up by name,
 * declared from its list (chuniio/src/export_list.h).
 */
#pragma once

#include "compat/win32.h"

#include "chuniio/src/export_list.h"
#include "common/module_exports.h"

extern "C" {
chuni_io_exports(export_declaration)
}
