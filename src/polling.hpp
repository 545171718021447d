// The pass over the drop directory and the endless polling loop.
#pragma once

#include "schedule.hpp"

namespace nodefarm {

// One pass over the drop directory, which is opened once, not followed if it
// is a link, and reached only through that descriptor. false when it can't
// be opened (after "Dossier toflash non trouvable: REASON" on the error
// stream): the daemon can't go on without it.
bool check_files(context& ctx);

// Takes the daemon's lock, then makes a pass, then the poll interval's
// pause, for ever. Returns 1 after a fatal pass or when another daemon holds
// the lock, and 0 once a stop was asked for (SIGTERM, SIGINT) and whatever
// ran in the foreground has been ended; either way the SSH connections its
// pushes and checks kept open are ended too.
int poll_forever(context& ctx);

}  // namespace nodefarm
