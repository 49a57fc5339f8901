// What the `cleanup` command (and the connect loop's preparation) does to a host that a run left in a
// changed state: our resolver files taken away (the user's own put back), the system DNS settings
// restored, and every host route on record deleted.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "tun/command.hpp"
#include "tun/host_state_files.hpp"

namespace tovra::cli {

// Runs every step, also after one failed, in the order resolver files, DNS settings, host routes, temporary
// files. Returns the failed steps' errors ("remove .ru resolver files", "restore system DNS", "remove host
// routes", "remove temporary files", each with its cause); empty when everything was restored or nothing was
// left. What was dropped rather than restored (a network service that no longer exists) is said in `notes`
// when given.
std::vector<Error> clean_up_host(CommandRunner& runner, const HostStateFiles& files,
                                 std::vector<std::string>* notes = nullptr);

// Removes the stale temporary files (tun/temp_files.hpp) of the client's host files: those of the restore
// file, the route record and the saved resolver files beside them, and those of the resolver files in the
// resolver directory's temporary directory (which then goes, when empty) and in the resolver directory
// itself, where earlier versions wrote them. The first error; the other files are still tried.
Status remove_stale_host_temps(const HostStateFiles& files);

}  // namespace tovra::cli
