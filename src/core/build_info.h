// Facts about this build, fixed when it is configured.
#pragma once

namespace loam {

// major.minor.patch.commit
extern const char kLoamVersion[];
// Where `load` fetches library modules from unless the script says otherwise.
extern const char kDefaultLibraryServer[];

}  // namespace loam
