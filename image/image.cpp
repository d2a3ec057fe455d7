/*
 * Holds the single definition of each shared image variable. StartImage assigns every one, so a
 * variable added here needs a line there too.
 */
#include "image/image.h"

namespace image {

services::TextFile TxtFile;
NoteStr Note;
uint16_t ExpTime;
int32_t TrailerExposure;
services::Real FocLen;
services::Real Aperture;
services::Real Calib;
uint16_t BkGround;
uint16_t Range;

void StartImage() {
  TxtFile = services::TextFile{};
  Note = NoteStr{};
  ExpTime = 0;
  TrailerExposure = 0;
  FocLen = services::Real{0.0};
  Aperture = services::Real{0.0};
  Calib = services::Real{0.0};
  BkGround = 0;
  Range = 0;
}

}  // namespace image
