// The Windows calls that the tool needs and the seam does not carry: listing
// registry keys and values (to name the unknown ones) and the file of a
// loaded module. Plain types only, so that no Windows header meets ours.
#pragma once

#include <string>
#include <vector>

namespace vorlogctl::win32 {

// The names of the values / subkeys of HKLM or HKCU\key; empty when the key
// cannot be opened. Names are converted to UTF-8.
std::vector<std::string> ValueNames(bool machine, const std::string& key);
std::vector<std::string> SubkeyNames(bool machine, const std::string& key);

std::string ModuleFileName(void* module);

}  // namespace vorlogctl::win32
