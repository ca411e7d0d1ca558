/*
 * Each module keeps its exports in one list, a macro that calls
 * X(name, result, parameters) for each exported function and X(name, type)
 * for each exported variable (chuniio/src/export_list.h,
 * aimeio/src/export_list.h). The modules' declarations, strumlight-host's
 * tables and the tests' are made from it with these expansions; the .def
 * files name the same exports for the linker, and
 * tests/test_export_lists.cpp holds the two alike.
 */
#pragma once

#define export_declaration(name, result, parameters) result name parameters;
#define export_data_declaration(name, type) extern type name;

// Members of a table of the exports' addresses, found by name.
#define export_pointer(name, result, parameters) result(*name) parameters;
#define export_data_pointer(name, type) type *name;

// {name, where its address goes}, in a table of names built beside a table
// of addresses called `api`.
#define export_slot(name, ...) {#name, (void **)&api.name},

// The name alone, as a string.
#define export_name(name, ...) #name,
