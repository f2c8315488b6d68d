#pragma once

#include <string>

namespace finder {

// Whether a file-system entry exists at a drive root such as "C:/". A drive
// without a medium answers false, without the system's "insert a disk" dialog.
bool drive_root_exists(const std::string &root);

} // namespace finder
