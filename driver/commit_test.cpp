#include "driver/whole_fixture.h"
