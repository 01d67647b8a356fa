// Where things were read: the place of each list read from a source, and the place of the
// innermost expression an error passed through.
//
// The reader keeps the place of every list and fold it reads from a module source (files,
// standard input, -e, the console's own source), in the spare bytes at the end of the list's
// storage: lists made at run time carry none and cost nothing more. When a call fails, the
// error remembers the place of the innermost call list whose place is known, so that the
// program entry can name FILE:LINE:COL beside the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/token.h"

namespace loam {

// A source (numbered from 1 by RegisterSource), a line and a byte column, both from 1.
// Source 0: the place is not known.
struct Place {
  uint32_t source = 0;
  uint32_t line = 0;
  uint32_t column = 0;
  bool known() const { return source != 0; }
};

// Numbers a source for the places of the lists read from it. 0 once the table is full
// (65,535 sources): their lists then carry no place.
uint32_t RegisterSource(std::string_view name);
// The name a source was registered with ("" for 0 or an unknown number).
std::string SourceName(uint32_t source);

// A list (or fold) of a copy of the elements that remembers where it was read. A place
// beyond what fits (line 16,777,215, column 65,535) is dropped or clamped.
Token MakePlacedList(std::span<const Token> items, Type kind, Place at);
// Where a list or fold was read; an unknown place for lists made at run time.
Place PlaceOf(const Token& list);

// Errors and places. Error texts are immutable and each failed call makes a new one, so the
// evaluating thread remembers the place of the one error it last placed: a call that fails
// with that error passes the place on to the error it makes; a call that fails with another
// error gives it its own place, if the reader kept one.
//
// The error `made` from `inner` carries inner's place, if inner has one.
void CarryPlace(Error inner, Error made);
// The error gets the place `at` unless it has one already.
void PlaceError(Error e, Place at);
// The place of the innermost expression the error passed through, when one is known.
std::optional<Place> ErrorPlace(Error e);

// "name:line:col" for a known place.
std::string DescribePlace(const Place& at);

}  // namespace loam
