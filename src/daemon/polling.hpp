// The pass over the drop directory and the endless polling loop.
#pragma once

#include "daemon_side.hpp"

#include "schedule.hpp"

namespace nodefarm {

// One pass over the drop directory, which is opened once, not followed if it
// is a link, and reached only through that descriptor. false when it can't
// be opened (after "Dossier toflash non trouvable: REASON" on the error
// stream): the pass does nothing more, and the loop waits for the directory.
bool check_files(context& ctx);

// One turn of the loop: a pass, then the pause until the next (serving
// what is owed meanwhile). What throws in it is said in one line and the
// loop goes on; false only when the drop directory can't be listed.
bool guarded_turn(context& ctx);

// Takes the daemon's lock, then turns the loop for ever. A drop directory
// that can't be listed is waited for, with a back-off that grows with each
// start in a row that ended so, and the loop goes on the moment it is back.
// Returns 1 when another daemon holds the lock or the directory did not
// come back within that back-off, and 0 once a stop was asked for
// (SIGTERM, SIGINT) and whatever ran in the foreground has been ended. The
// SSH connections its pushes and checks left open are left to end
// themselves: a running playbook goes through them.
int poll_forever(context& ctx);

}  // namespace nodefarm
