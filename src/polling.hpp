// The pass over the drop directory and the endless polling loop.
#pragma once

#include "schedule.hpp"

namespace nodefarm {

// Whether a listed entry is a regular file: the type the listing reports, or
// where it reports none (DT_UNKNOWN), the entry itself asked without
// following a link.
bool listed_as_regular_file(const std::string& path, unsigned char listed_type);

// One pass over the drop directory. false when the directory can't be listed
// (after "Dossier toflash non trouvable: REASON" on the error stream): the
// daemon can't go on without it.
bool check_files(context& ctx);

// A pass, then the poll interval's pause, for ever. Returns only after a
// fatal pass, with the exit status 1.
int poll_forever(context& ctx);

}  // namespace nodefarm
