// Paths as pelkar-export's reports and outputs name them: a folder and a name joined by one
// slash, and taken apart again.
#pragma once

#include <string>

namespace pelkar::exporter {

/// The folder of a path as given ("." when it names none) and its last component.
std::string FolderOf(const std::string& path);
std::string LastComponent(const std::string& path);
/// Joins a folder and a name with one slash.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace pelkar::exporter
