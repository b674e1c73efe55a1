// Name resolution in the test's own namespaces: a hosts file of the test's
// making over /etc/hosts.
#pragma once

#include <string>

namespace gw_test {

// Replaces what /etc/hosts holds for this test process (and its children).
void MountHosts(const std::string& lines);
// This machine's name.
std::string HostName();

}  // namespace gw_test
