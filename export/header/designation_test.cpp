// Designations at the start of a note, in one written form, and the image types of folders.
#include "export/header/designation.h"

#include <gtest/gtest.h>

#include <utility>

namespace pelkar::exporter {
namespace {

TEST(Designation, OneFormHoweverTyped) {
  const std::pair<const char*, const char*> cases[] = {
      {"M51 Whirlpool", "M 51"},
      {"M 51 synthetic star field", "M 51"},
      {"m51", "M 51"},
      {"  Messier 51, 300 s", "M 51"},
      {"M-51", "M 51"},
      {"M051", "M 51"},
      {"M51-3", "M 51"},  // a frame's number after it
      {"M110", "M 110"},
      {"NGC5194", "NGC 5194"},
      {"ngc 7000 North America", "NGC 7000"},
      {"IC434 (Horsehead)", "IC 434"},
      {"UGC 1234", "UGC 1234"},
      {"PGC 2557", "PGC 2557"},
      {"Sh2-155 Cave", "Sh 2-155"},
      {"SH 2-155", "Sh 2-155"},
      {"sh2 155", "Sh 2-155"},
      {"Sharpless 155", "Sh 2-155"},
      {"Abell 2151", "Abell 2151"},
      {"ACO 426", "Abell 426"},
      {"Caldwell 14", "Caldwell 14"},
      {"Cr 399", "Collinder 399"},
      {"Mel 111 Coma", "Melotte 111"},
      {"Melotte 15", "Melotte 15"},
      {"Tr 14", "Trumpler 14"},
      {"Stock 2", "Stock 2"},
      {"Barnard 33", "Barnard 33"},
      {"LDN 1622", "LDN 1622"},
      {"LBN 437", "LBN 437"},
      {"vdB 142", "vdB 142"},
      {"Arp 273", "Arp 273"},
      {"HCG 92", "HCG 92"},
      {"M31.", "M 31"},
      // No designation at the start: no OBJECT.
      {"Dunkelbild 300s, Deckel zu", ""},
      {"dark", ""},
      {"The Whirlpool, M51", ""},
      {"M111", ""},  // beyond the catalogue
      {"M0", ""},
      {"NGC 7841", ""},
      {"M51a", ""},  // a letter goes on: not this designation
      {"M51.5", ""},
      {"ICE 4", ""},
      {"Mond", ""},
      {"C14 telescope", ""},  // a telescope, not Caldwell's short form
      {"Sh2155", ""},
      {"M", ""},
      {"NGC", ""},
      {"M51\xc3\xa4", ""},
      {"", ""},
  };
  for (const auto& [note, designation] : cases)
    EXPECT_EQ(DesignationAtStart(note), designation) << note;
}

TEST(Designation, ImageTypesOfFolders) {
  const std::pair<const char*, const char*> names[] = {
      {"dark", "DARK"},   {"Darks", "DARK"},    {"DARKS-300s", "DARK"}, {"darks 2019", "DARK"},
      {"flat", "FLAT"},   {"Flats_Ha", "FLAT"}, {"bias", "BIAS"},       {"Biases", "BIAS"},
      {"offset", "BIAS"}, {"Light", "LIGHT"},   {"lights", "LIGHT"},    {"M51", ""},
      {"darkroom", ""},   {"1994-03-12", ""},   {"Dunkelbilder", ""},   {"", ""},
      {"300s-darks", ""},  // the type word is not the first word
  };
  for (const auto& [name, type] : names)
    EXPECT_EQ(ImageTypeOfFolder(name).value_or(""), type) << name;
  const std::pair<const char*, const char*> paths[] = {
      {"night/Darks-300s", "DARK"},
      {"night/darks/300s", "DARK"},  // the nearest folder with a type word
      {"lights/flats", "FLAT"},
      {"flats/lights/M51", "LIGHT"},
      {"archive/1994-03-12/M51", ""},
      {"", ""},
      {"darks//", "DARK"},
  };
  for (const auto& [path, type] : paths)
    EXPECT_EQ(ImageTypeOfFolders(path).value_or(""), type) << path;
}

}  // namespace
}  // namespace pelkar::exporter
