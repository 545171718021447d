// Included first by every header of src/companion: a file of the daemon or
// of the core that reaches one, by whatever path, does not compile.
#pragma once

#ifndef NODEFARM_COMPANION_SIDE
#error "a header of the companion (src/companion), included outside nodefarm's own files"
#endif
