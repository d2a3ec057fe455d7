// Paths as pelkar-export's reports and outputs name them: a folder and a name joined by one
// slash, and taken apart again. On Windows a backslash ends a folder's name too, and a drive
// ("C:") begins a path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelkar::exporter {

/// True for a character that ends a folder's name in a path: '/', and on Windows '\' too.
bool IsSeparator(char c);
/// Where the last component of the path begins (0 when the path is one name).
std::size_t LastComponentAt(std::string_view path);
/// The folder of a path as given ("." when it names none) and its last component.
std::string FolderOf(const std::string& path);
std::string LastComponent(const std::string& path);
/// Joins a folder and a name with one slash (none after a separator, or after a drive alone).
std::string JoinPath(const std::string& dir, const std::string& name);
/// A name as the file system tells names apart: itself on POSIX; on Windows, which matches names
/// without regard to case, its ASCII letters in upper case (other letters as they are).
std::string FoldedName(std::string_view name);
/// The path without the separators at its end (a root keeps its own).
std::string WithoutTrailingSeparators(std::string path);

}  // namespace pelkar::exporter
