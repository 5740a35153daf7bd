// The deep links the program was started or last woken with: one place that link reception
// writes and the page's deep-link plug-in reads.
#pragma once

#include <string>
#include <vector>

namespace veltrane::desktop {

// Replaces the current links (the links of the latest start or hand-over). Any thread.
void set_current_deep_links(std::vector<std::string> links);
// The current links; empty when the program got none. Any thread.
std::vector<std::string> current_deep_links();

}  // namespace veltrane::desktop
