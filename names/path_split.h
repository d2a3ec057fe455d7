// The path parts of the argument and the two file names formed from them.
#pragma once

#include "services/pstring.h"

namespace names {

/// The directory part, up to and including the last backslash or colon (67 characters at most).
extern services::DirStr Dir;
/// The name part, up to the first dot after the directory (8 characters at most).
extern services::NameStr Name;
/// The extension, from that dot on (4 characters at most).
extern services::ExtStr Ext;

/// Splits arg[0..n) into Dir, Name and Ext; only backslash and colon end the directory.
void SplitPath(const char* arg, int n);

/// The name the ST-4 file is opened under: Dir + Name + Ext.
services::PathStr InputName();

/// The name the ST-6 file is written under: Dir + Name + ".ST6".
services::PathStr OutputName();

/// True when Ext is ".ST6" in any case, so the output name is the input name.
bool ExtIsST6();

}  // namespace names
