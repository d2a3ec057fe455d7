/*
 * Cuts a path argument into three global parts and joins them again into an input and an output
 * name. SplitPath has to run first, since the name builders and the extension test read what it
 * left in the globals.
 */
#include "names/path_split.h"

namespace names {

services::DirStr Dir;
services::NameStr Name;
services::ExtStr Ext;

void SplitPath(const char* arg, int n) {
  int dirEnd = 0;  // characters up to and including the last backslash or colon
  for (int k = 0; k < n; ++k)
    if (arg[k] == '\\' || arg[k] == ':') dirEnd = k + 1;
  // The search starts behind the directory, so a dot in a folder name is passed over: a.b\c has no
  // extension.
  int dot = dirEnd;
  while (dot < n && arg[dot] != '.') ++dot;
  services::Assign(Dir, arg, dirEnd);
  services::Assign(Name, arg + dirEnd, dot - dirEnd);
  services::Assign(Ext, arg + dot, n - dot);
}

services::PathStr InputName() {
  services::PathStr name{};
  services::Append(name, Dir);
  services::Append(name, Name);
  services::Append(name, Ext);
  return name;
}

services::PathStr OutputName() {
  services::PathStr name{};
  services::Append(name, Dir);
  services::Append(name, Name);
  services::Append(name, ".ST6");
  return name;
}

bool ExtIsST6() {
  const char* st6 = ".st6";
  // Ext was cut to four characters by the split, so .ST6X passes as well.
  if (Ext.len != 4) return false;
  for (int k = 0; k < 4; ++k) {
    char c = Ext.ch[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != st6[k]) return false;
  }
  return true;
}

}  // namespace names
