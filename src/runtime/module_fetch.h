// The module loader's HTTP client: the program's one (src/net), installed at start-up.
#pragma once

namespace loam {

// Hands the module loader the HTTP client (core/module_fetch.h). Called once, before the
// script runs; calling it again changes nothing.
void InstallModuleFetcher();

}  // namespace loam
