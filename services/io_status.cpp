/*
 * Keeps the latest failure code, initially 0, until TakeIoStatus clears it.
 */
#include "services/io_status.h"

namespace services {

uint16_t IoStatus;

uint16_t TakeIoStatus() {
  uint16_t code = IoStatus;
  IoStatus = 0;
  return code;
}

void Fail(uint16_t code) {
  IoStatus = code;
}

}  // namespace services
