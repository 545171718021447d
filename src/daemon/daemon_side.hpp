// Included first by every header of src/daemon: a file of the companion or
// of the core that reaches one, by whatever path, does not compile.
#pragma once

#ifndef NODEFARM_DAEMON_SIDE
#error "a header of the daemon (src/daemon), included outside nodefarmd's own files"
#endif
