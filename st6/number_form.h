// The two number forms of the ST-6 header.
#pragma once

#include <cstdint>

#include "services/pstring.h"
#include "services/real.h"

namespace st6 {

/// Appends v in decimal digits: no sign, no leading zeros, no blanks.
void AppendDecimal(services::LineStr& s, uint16_t v);

/// Appends x in fixed form: sign by x, at most 11 significant digits, exactly three decimals.
void AppendFixed(services::LineStr& s, services::Real x);

}  // namespace st6
