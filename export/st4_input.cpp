/*
 * Sorts file names by their last four characters through one shared comparison; a request for the
 * ST-6 image returns a Failure carrying its reason, whatever the path.
 */
#include "export/st4_input.h"

namespace pelkar::exporter {

namespace {

// Only name is raised to upper case, so ending must already be upper case: "a.st4" matches ".ST4".
bool EndsWithNoCase(std::string_view name, std::string_view ending) {
  if (name.size() < ending.size()) return false;
  name.remove_prefix(name.size() - ending.size());
  for (std::size_t k = 0; k < ending.size(); ++k) {
    char c = name[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != ending[k]) return false;
  }
  return true;
}

}  // namespace

bool IsSt4Name(std::string_view name) {
  return EndsWithNoCase(name, ".ST4");
}

bool IsImageName(std::string_view name) {
  return EndsWithNoCase(name, ".ST4") || EndsWithNoCase(name, ".ST6");
}

Expected<std::vector<unsigned char>> St6FromSt4(const std::string& /*path*/) {
  // The conversion as a call over the memory host takes this place.
  return Failure{
      "ST-4 input needs the in-memory conversion, which this build lacks: convert it "
      "with pelkar first"};
}

}  // namespace pelkar::exporter
