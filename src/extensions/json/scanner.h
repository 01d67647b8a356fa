// The quick reader: one pass over the text straight into a Document's arrays.
#pragma once

#include <string_view>

#include "extensions/json/document.h"

namespace loam::json {

// Reads the first JSON value of `text` (which starts at the value) into `doc`, building the
// very tree the full reader builds. With `whole`, the value must fill the text; otherwise
// what follows a complete value is not read. Returns false, leaving `doc` to be rebuilt,
// for any text it does not take: all malformed text, and the rare well-formed cases it
// leaves to the full reader (a leading byte-order mark, more float literals beyond the
// double range than the full reader keeps). The full reader then decides, and describes
// the fault.
bool ScanDocument(std::string_view text, Document& doc, bool whole);

}  // namespace loam::json
