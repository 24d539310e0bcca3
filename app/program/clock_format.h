#pragma once
// The desktop's 12- or 24-hour clock, read once at start-up for the tray menu and the page.
#include "app/clock_hours.h"

namespace qov::program {

Hours desktop_hours();

}  // namespace qov::program
