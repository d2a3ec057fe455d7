// What every page of an archive carries inline (nothing from the network): its styles, the
// viewer's markup and the folder pages' script; the catalogue's style and script.
//
// The viewer shows a picture enlarged by a whole number of screen pixels a pixel (the
// device's, so that a phone's dense screen is used whole), crisp; its facts; previous and
// next by the arrow keys, the buttons or a swipe (on to the folder's other pages), the first
// and last by Home and End, zoom by + and - (0 fits again); b blinks the picture with the
// one before it, each its own file in the same place at the same zoom. Each frame has an
// address (the page's URL with the frame's fragment) that opens the viewer on it and follows
// the frame shown; the browser's Back closes the viewer, as Escape does.
#pragma once

#include <string_view>

namespace pelkar::exporter {

/// The folder pages' style: one dark theme, dim and warm, for use at night.
extern const std::string_view FolderStyle;
/// The viewer's markup, a dialog that the script opens.
extern const std::string_view ViewerMarkup;
/// The folder pages' script: the viewer and the dense grid's switch.
extern const std::string_view FolderScript;
/// The catalogue's style (after FolderStyle) and its script: sorting and filtering its rows.
extern const std::string_view CatalogueStyle;
extern const std::string_view CatalogueScript;

}  // namespace pelkar::exporter
