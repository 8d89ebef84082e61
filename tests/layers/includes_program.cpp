// Checked as a module-side unit: it must be refused for including a program
// header, which the module's include path reaches from src/.
#include "program/exit_status.h"
