// Checked as a module-side unit: it must be refused for including lib/tui.
#include "tui/tui.h"
