// The texts of the pages: header and file-name bytes made fit for HTML and for relative URLs,
// exposures as a person reads them, and the natural order of names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelkar::exporter {

/// The text as characters: UTF-8 kept, control characters and bytes that are not UTF-8 shown
/// as \xNN.
std::string ShownText(std::string_view text);

/// Text for HTML: ShownText with & < > " ' as character references.
std::string HtmlText(std::string_view text);

/// A file of the same folder as a relative URL: every byte but letters, digits and -._~
/// percent-encoded, so that no name reads as a scheme, a query or a fragment.
std::string RelativeUrl(std::string_view name);

/// The bytes of a RelativeUrl (a % not followed by two hex digits kept as it is).
std::string UrlBytes(std::string_view url);

/// Hundredths of a second as seconds: 3000 gives "30", 25 gives "0.25", 150 gives "1.5".
std::string Seconds(std::uint32_t hundredths);

/// A total exposure as a person reads it: "42.5 s", "12 min 30 s", "3 h 20 min".
std::string Duration(std::uint64_t hundredths);

/// The order of names as a person reads them: digits by their value ("M27-2" before
/// "M27-10"), letters without regard to case, then byte order.
bool NaturalLess(std::string_view a, std::string_view b);

/// A count and its noun: "1 image", "2 images" (plural by an s, or as given).
std::string Counted(std::uint64_t count, std::string_view one, std::string_view many);

}  // namespace pelkar::exporter
